// Transaction engine.
#pragma once

// Set once the transaction directory exists; read by the driver after a
// failure to decide whether the live system must be rolled back.
extern int transaction_started;
