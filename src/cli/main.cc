#include "cli/driver.h"

int main(int argc, char **argv) { return quarn_main(argc, argv); }
