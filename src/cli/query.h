// The read-only listings: "ls" with its selectors, "search", "info" and
// "repo list". All output goes to standard output, one line per item, or
// with "--json" one document (cli/json_output.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Package and repository text as it can be shown on standard output.
std::string screen_text(std::string_view text);

// Whether available[k] is the entry shown for its name: no other entry of the
// same name has a higher repository priority, or an equal priority and a
// higher version, or equal both and an earlier place in the table.
bool catalog_best(int k);
// catalog_best for every entry of the table at once, in one pass over it.
std::vector<bool> catalog_best_entries();

// "ls", "l", "list": the operands are none or one selector. Loads the
// repositories itself when the selector needs them.
void list_packages(const std::vector<std::string> &operands);

// The listings below run after load_repos has filled the tables they read,
// and check their operands themselves.

// "search [TEXT]": the entries shown for their names whose name or
// description contains TEXT (every entry without it).
void search(const std::vector<std::string> &operands);

// "info NAME": what the repositories offer under NAME and what is installed
// of it; fails when neither has it.
void info(const std::vector<std::string> &operands);

// "repo list": each configured repository with its recorded generation.
void repo_list(const std::vector<std::string> &operands);
