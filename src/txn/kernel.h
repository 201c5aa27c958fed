// Kernel installation and Limine boot entries.
//
// A package of kind "kernel" installs like any other package; in addition its
// image is copied to the boot partition ("boot/boot/kernels/<V>/kernel"), the
// Limine configuration gets a new first entry booting it, and the build
// identity "boot/vendrel.txt" is rewritten to describe it. All three go through
// the ordinary operation list and journal, the configuration last of all, so an
// interrupted kernel installation rolls back like any other transaction.
// Earlier kernels and their entries are never removed.
#pragma once

#include <string>
#include <string_view>

#include "base/filenames.h"
#include "pkg/manifest.h"

// Set once a kernel package has been planned; then boot_config and
// boot_marker hold the new configuration and build identity texts.
extern int kernel_pending;
extern std::string boot_config;
extern std::string boot_marker;

// The configuration with a new first entry for `version`: a copy of the first
// entry titled "/TalvenixOS <version>" whose path line boots the new kernel.
// A configuration that already boots that version is returned unchanged.
std::string limine_rewrite(std::string_view config, std::string_view version);

// The build identity without its commit and version lines; with
// `keep_commit`, the old commit line and "version=<version>" follow.
std::string vendrel_rewrite(std::string_view text, std::string_view version, bool keep_commit);

// Checks a kernel image: a static x86-64 ELF executable whose entry point
// lies in an executable loadable segment.
void check_kernel_elf(std::string_view image);

// Checks a build.txt for `version`.
void check_build_identity(std::string_view text, std::string_view version);

// Admits and plans the kernel package at position i of the plan.
void plan_kernel(const Package &p, int i);

// Appends the operations replacing vendrel.txt and then limine.conf.
void add_boot_operations();

// Checks the staged image of a kernel package and records its build identity.
void verify_staged_kernel(const Package &p, const std::string &staging);
