// Configuration companions: the new version of an edited configuration file
// that an install or upgrade left beside it as "<path>.quarn-new", and the
// administrator's two ways of settling one ("config").
//
// The installed database needs no change for either: a plan writes a
// companion only with the content its package's record lists for the file,
// so after "take" the file agrees with the record (verify is quiet about
// it), and after "keep" it differs from it as it did before (verify reports
// the edited configuration file as it always has).
//
// "take" changes two names; what a crash at each step leaves:
//   1. the file is copied to "<path>.quarn-old" through a temporary name and
//      a rename, made durable:          the file and its companion as they
//                                       were, and at most a copy of the file
//                                       (as "<path>.quarn-old", or under the
//                                       temporary name, which the next take
//                                       removes first)
//   2. the companion is renamed over the file, the directory flushed:
//                                       the one step that changes the file;
//                                       atomic, the old content is safe in
//                                       "<path>.quarn-old" from step 1
// "take" run again after a crash in step 1 finishes the work. "keep" is one
// unlink, made durable. Neither leaves a transaction behind for recover.
#pragma once

#include <string>
#include <vector>

// "config": one line "<path>.quarn-new (<package>)" for each companion that
// exists beside a configuration file of an installed package, in installed
// order and manifest order.
// "config keep PATH..." and "config take PATH...": PATH names a configuration
// file of an installed package, as "owner" takes paths (or its companion, as
// "config" lists it). Every PATH is checked before anything changes; with
// "--dry-run" nothing changes. The driver holds the state lock for them.
void config_command(const std::vector<std::string> &operands);
