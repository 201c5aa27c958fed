// Every file and directory quarn reads or writes under the target root, and
// the names of the entries inside its own directories, in one place: a unit
// takes its names from here and spells none itself. Paths are relative to
// the root (base/paths.h turns them into paths below it); a name given "in"
// a directory is an entry of that directory.
//
// What each file holds, and which unit writes it, is said here in a line;
// the unit's own header says how it is written and what a crash leaves.
#pragma once

// The state of the installed system.
inline constexpr char state_dir[] = "var/lib/quarn";
// The lock every changing command holds (a non-blocking exclusive flock).
inline constexpr char lock_file[] = "var/lib/quarn/lock";
// The installed database (pkg/installed_db).
inline constexpr char installed_db_path[] = "var/lib/quarn/installed.json";
// The packages held at their installed version, one name a line (pkg/holds).
inline constexpr char holds_file[] = "var/lib/quarn/holds";
// The directory of the transaction in progress (txn/journal); its entries:
inline constexpr char txn_dir[] = "var/lib/quarn/txn";
// The journal of the operations, in application order.
inline constexpr char journal_file[] = "journal.json";
// The marker written last: from here on, recovery rolls back or confirms.
inline constexpr char active_marker[] = "active";
// The database before and after the transaction.
inline constexpr char old_db_file[] = "old.db";
inline constexpr char new_db_file[] = "new.db";
// "backup<N>": what operation N replaces or removes.
inline constexpr char backup_prefix[] = "backup";
// "package<I>.spkg": the archive of chosen package I; every archive, here
// and in a repository, has the suffix.
inline constexpr char archive_prefix[] = "package";
inline constexpr char archive_suffix[] = ".spkg";
// "pkg<I>/f<K>": file K of chosen package I, staged.
inline constexpr char staging_prefix[] = "pkg";
inline constexpr char staged_file_prefix[] = "f";
// The transaction's history line without its result (txn/history).
inline constexpr char pending_history_file[] = "history.json";

// The history of transactions (txn/history), one line each, and the name
// its replacement is written under.
inline constexpr char history_file[] = "var/lib/quarn/history.jsonl";
inline constexpr char history_temporary[] = "var/lib/quarn/history.jsonl.new";

// The HTTPS client quarn runs for https:// addresses, and the certificates
// it trusts instead of the system's when the file is there.
inline constexpr char https_client[] = "bin/https";
inline constexpr char https_ca_file[] = "etc/quarn/https-ca.pem";

// Repositories: their configuration, their keys, the generation each one
// last verified, and the cache of what they served (repo/).
// "<name>.json": one repository each.
inline constexpr char repos_dir[] = "etc/quarn/repos";
// "<key>.pub": a repository's Ed25519 public key.
inline constexpr char keys_dir[] = "etc/quarn/keys";
inline constexpr char key_suffix[] = ".pub";
// "<id>": the generation last verified of repository <id>.
inline constexpr char repo_states_dir[] = "var/lib/quarn/repos";
// "<id>/": the cache of repository <id>; in it, "<generation>/" holds a
// verified snapshot's index_name and signature_name, and the downloads in
// progress have names of their own:
inline constexpr char cache_root[] = "var/cache/quarn";
inline constexpr char pointer_download[] = "current.download";
inline constexpr char index_download[] = "index.download";
inline constexpr char signature_download[] = "sig.download";
// Every name in the cache that ends so is a download in progress, or one an
// interruption left behind ("quarn clean" removes them).
inline constexpr char download_suffix[] = ".download";
// "<sha256>.spkg": a verified archive kept for later transactions, named
// after its digest (txn/package_cache); it is written as
// "<sha256>.spkg.download" and renamed.
inline constexpr char package_cache_dir[] = "var/cache/quarn/packages";
// "<sha256>.json" in this directory: a manifest a format-2 index pins, as a
// repository serves it below its address and as the repository's cache
// directory keeps it (written as "<sha256>.json.download" and renamed).
inline constexpr char manifests_dir[] = "manifests";
inline constexpr char manifest_suffix[] = ".json";

// What a repository serves, below its address: the pointer to the current
// generation, its snapshot "snapshots/<generation>/" with the index and its
// signature, and the archives "packages/<sha256>.spkg".
inline constexpr char pointer_name[] = "current.json";
inline constexpr char snapshots_dir[] = "snapshots";
inline constexpr char index_name[] = "index.json";
inline constexpr char signature_name[] = "index.sig";
// The same for a repository that publishes format 2: the compressed index and
// its signature, which signs the compressed bytes.
inline constexpr char index2_name[] = "index2.json.zst";
inline constexpr char signature2_name[] = "index2.sig";
inline constexpr char packages_dir[] = "packages";

// Kernels (txn/kernel): the image a kernel package installs under
// "<kernel_store>/<version>/", the copy the boot loader starts under
// "<boot_kernels>/<version>/", the boot loader's configuration and the
// system's identity.
inline constexpr char kernel_store[] = "usr/share/quarn/kernels";
inline constexpr char boot_kernels[] = "boot/boot/kernels";
inline constexpr char limine_conf_path[] = "boot/boot/limine/limine.conf";
inline constexpr char vendrel_path[] = "boot/vendrel.txt";

// Beside a managed file: the temporary it is written through before the
// rename (txn/fileops), and the new version of an edited configuration file,
// kept for its administrator; once the administrator takes the new version
// (cli/companions), the edited one is kept as the last.
inline constexpr char tmp_suffix[] = ".quarn-tmp";
inline constexpr char config_companion_suffix[] = ".quarn-new";
inline constexpr char config_old_suffix[] = ".quarn-old";
