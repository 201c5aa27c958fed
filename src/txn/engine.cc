#include "txn/engine.h"

int transaction_started = 0;
