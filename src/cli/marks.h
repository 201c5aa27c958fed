// The commands that change what is recorded about installed packages
// without changing any of their files: "hold" and "unhold" (the holds file,
// pkg/holds.h) and "mark" (the install reasons, a transaction of the database
// alone), with "ls --held" and the refusals that a hold brings to the
// commands that would change a held package.
#pragma once

#include <string>
#include <vector>

// "hold NAME...": holds each installed package at its version.
void hold(const std::vector<std::string> &operands);

// "unhold NAME...": releases each held package.
void unhold(const std::vector<std::string> &operands);

// "mark --explicit NAME..." and "mark --dependency NAME...".
void mark(const std::vector<std::string> &operands);

// "ls --held": each held package with its installed version.
void list_held();

// Loads the holds, then refuses, with "package %s is held", a request
// NAME=VERSION of install, reinstall or upgrade for a held package at
// another version.
void refuse_held_versions(const std::vector<std::string> &requests);

// Loads the holds, then refuses, with "package %s is held", the removal of
// a held package.
void refuse_held_removals(const std::vector<std::string> &names);
