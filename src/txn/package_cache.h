// The package cache: verified archives kept in var/cache/quarn/packages for
// later transactions, each named after its SHA-256 ("<sha256>.spkg"), so that
// a transaction finds an archive by the digest of its signed index entry.
//
// Nothing in the cache is trusted: a cached file is used only when its size
// and its digest equal those of the index entry, and one that does not is
// deleted and the archive fetched again. The cache is only ever written by
// `--download-only`: each archive is fetched under its name followed by
// ".download", checked, flushed and renamed into place, and the directory is
// flushed at the end. An interruption leaves complete archives and perhaps a
// ".download" file, which "quarn clean" removes.
#pragma once

#include <string>
#include <vector>

#include "base/held_copy.h"
#include "pkg/manifest.h"
#include "txn/downloads.h"

// The cached archive of `p`, relative to the root.
std::string cached_archive(const Package &p);

// Whether the cache has anything under the name of p's archive: what it is
// is judged only by take_cached().
bool cache_holds(const Package &p);

// Reads p's cached archive into `held` (whose limit must allow p's size) and
// checks its size and digest: true, after "Using cached %s" (the cached
// file), when they match. A cached file that does not match is deleted
// ("Cached %s does not match; fetching it again"); false then, as when the
// cache holds none.
bool take_cached(const Package &p, HeldBytes &held);

// Fetches the archives of `packages` into the cache, `jobs[k]` being how
// packages[k]'s archive is fetched in a transaction, through the same
// sources, checks and lines, with up to `in_flight` downloads at once. An
// archive the cache already holds intact is not fetched again. Prints
// "Downloaded %d archives to var/cache/quarn/packages" on standard output at
// the end, counting those fetched. Changes nothing outside the cache.
void download_to_cache(const std::vector<const Package *> &packages,
                       std::vector<Downloads::Job> jobs, int in_flight);
