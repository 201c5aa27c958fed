// Entry points of subsystems that are not part of this build yet. Each one
// behaves as on a fresh target root where that is harmless (no installed
// database, no repositories) and otherwise refuses with a clear message.
#pragma once

#include <string>
#include <vector>

void transact();
