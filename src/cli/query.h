// The read-only listings: "ls" with its selectors, "search", "info" and
// "repo list". All output goes to standard output, one line per item.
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

// "ls", "l", "list": the operands are none or one selector. Loads the
// repositories itself when the selector needs them.
void list_packages(const std::vector<std::string> &operands);

// "search", "info" and "repo" (the word as typed), after load_repos.
void list_query(const std::string &word, const std::vector<std::string> &operands);
