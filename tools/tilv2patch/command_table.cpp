// The commands of tilv2patch. A new command is one file with its Run function and one entry
// here.
#include "cli.h"

namespace tilv2::cli {

int RunBuild(Arguments args, std::ostream& out, std::ostream& err);
int RunApply(Arguments args, std::ostream& out, std::ostream& err);
int RunCheck(Arguments args, std::ostream& out, std::ostream& err);
int RunShow(Arguments args, std::ostream& out, std::ostream& err);
int RunPackage(Arguments args, std::ostream& out, std::ostream& err);
int RunVersion(Arguments args, std::ostream& out, std::ostream& err);

namespace {

constexpr Command kCommands[] = {
    {"build", "[--old DIR[=NAME]]... [OLD_DIR] NEW_DIR -o PATCH [options]",
     "build one patch that turns any of the old build trees into the NEW_DIR tree",
     "Compares every old build tree (OLD_DIR, and each --old DIR) with NEW_DIR and writes one\n"
     "patch that updates any of them. For each file of the new build it carries a binary delta\n"
     "from each distinct old content (old builds that share a content share its delta), a\n"
     "reference to an installed file that already holds the new content (moved, renamed or\n"
     "copied files cost a few bytes), or the whole new content (zstd-compressed). Before it\n"
     "reports success it rebuilds every new file from every old tree and checks its hash.\n"
     "Before any work it refuses (exit 2) a PATCH that is a tree or lies inside one (also\n"
     "through links, '..' or a hard link, and for PATCH.partial and PATCH.blocks.partial, which\n"
     "it writes beside PATCH), a PATCH that is a directory or exists already (unless --force),\n"
     "the same tree given twice or one inside another, and two builds under one name; an old\n"
     "tree that holds the new build byte for byte is refused with exit 1 (unless\n"
     "--allow-empty). Files named like its outputs (*.tlp, *.patch, *.partial) in a tree are\n"
     "named in a warning: they would ship as game content.\n"
     "-o PATCH                the file to write; '-o -' writes the verified patch to standard\n"
     "                        output (it waits in the temporary directory, TMPDIR, until then;\n"
     "                        the summary goes to standard error)\n"
     "--force                 replace PATCH when it exists (it is kept otherwise)\n"
     "--allow-empty           build even when an old tree equals the new one\n"
     "--exclude GLOB          leave out of every tree what GLOB matches (repeatable; the\n"
     "                        summary counts it per tree): files not part of the release, such\n"
     "                        as logs, saves or build droppings. GLOB is matched against the\n"
     "                        path from the tree's root with '/' between names: '*' is any run\n"
     "                        of characters within a name, '?' one character, '**' any number\n"
     "                        of whole names ('a/**/b' matches 'a/b' and 'a/x/y/b'). Without a\n"
     "                        '/' it is matched against the name alone, at any depth ('*.log');\n"
     "                        with one, against the whole path ('TLData/Saves/*'; a leading '/'\n"
     "                        changes nothing). Case counts. A directory it matches is left out\n"
     "                        with everything below it.\n"
     "--old DIR[=NAME]        another old build tree; NAME is shown by 'show' (default: the\n"
     "                        ProductVersion of its TLBin/tilv2.exe, else the folder name)\n"
     "--old-name NAME         the name of OLD_DIR;  --new-name NAME  the name of NEW_DIR\n"
     "--fallback PATH         also carry PATH's whole content, so that the patch replaces it\n"
     "                        whatever an installation holds there (repeatable)\n"
     "--fallback-all-changed  the same for every file the patch changes\n"
     "--threads N             worker threads (default: all cores); the output is the same for any "
     "N\n"
     "--level N               zstd level 1-22 (default 19)\n"
     "--json                  print the outcome as one JSON object (progress stays on stderr):\n"
     "  command, ok           \"build\", true\n"
     "  output, formatVersion the patch written, and its format version\n"
     "  newBuild, oldBuilds   {name, directory, files, bytes} of each tree\n"
     "  files                 {changed, deltas, copies, wholes, unchanged, deleted}\n"
     "  directories           {created, removed}\n"
     "  fallback              {files, bytes}: whole contents carried as fallbacks\n"
     "  bytes                 {old (all old builds), new, patch}\n"
     "  entries               [{path, op, newSize (files), recipes [{method, source,\n"
     "                        streamBytes (decoded size of its streams)}]}]\n"
     "  milliseconds          the time the build took\n"
     "  A failure gives {command, ok: false, error}.\n"
     "-q, --quiet             no progress and no summary: only errors are printed\n"
     "--no-progress           no progress line (the summary is printed)\n"
     "Ctrl-C, SIGTERM or a closed terminal stops the build: no patch is written (PATCH and\n"
     "its partial files are as they were) and the exit code is 1.",
     RunBuild},
    {"apply", "PATCH DIR [--json]", "apply a patch to an installed game directory",
     "Verifies everything first (patch checksums, the old content of every file it changes,\n"
     "free space), then stages new files beside their targets, commits them with a journal and\n"
     "removes backups. Any failure or Ctrl-C before the commit leaves DIR as it was; a run that\n"
     "was killed is finished or undone by the next run. PATCH may be bare patch data or a\n"
     "packaged updater. A PATCH that is a file of DIR which the patch writes or deletes is\n"
     "refused (exit 2; 'check' refuses it too).\n"
     "--json  print the outcome as one JSON object, with the fields of 'check --json' and\n"
     "        unchanged  true when the run failed and DIR is as it was\n"
     "-q, --quiet    no progress and no report: only errors are printed\n"
     "--no-progress  no progress line (the report is printed)",
     RunApply},
    {"check", "PATCH DIR [--json]", "say what applying PATCH to DIR would do, changing nothing",
     "Runs the verification of 'apply' only: patch checksums and the content of every file\n"
     "the patch would change. Prints, per file, how it would be made (a delta from which file,\n"
     "a copy of which file, the whole content) or which file holds content no old build had.\n"
     "Exit code 0 when the patch would apply.\n"
     "--json  print the outcome as one JSON object instead:\n"
     "        command      \"check\" (or \"apply\")\n"
     "        ok           true when the patch would apply (was applied)\n"
     "        status       {name, value, description}: the engine's status (value 0 is kOk)\n"
     "        failedPath   the file a failure concerns, or null\n"
     "        reason       what the system said when a file operation failed, or null:\n"
     "                     {operation, path, target (a rename's new name, or null), code\n"
     "                     (errno or Windows error), codeKind (\"errno\", \"win32\", \"none\"),\n"
     "                     text (the system's message)}\n"
     "        changes      {patched, replaced, added, copied, deleted, keptUnknown, alreadyNew,\n"
     "                     directoriesCreated, directoriesRemoved, directoriesKept}: counts\n"
     "        actions      [{path, action}]: per file, how it is made or why it cannot be\n"
     "        installation {build, namedBy, filesRead, filesMatching, differing [{path,\n"
     "                     found}]}: how far DIR holds a build the patch knows (the files the\n"
     "                     patch reads); always for check, for apply when the patch does not\n"
     "                     fit DIR, else null. build is named by the version of\n"
     "                     TLBin/tilv2.exe or is the patch's only old build (else null)\n"
     "        recovered    \"finished\" or \"undone\" when an interrupted run was met, or null\n"
     "        notes        [text]: remarks for a log\n"
     "        A failure before the run (an unreadable PATCH, DIR not a directory) gives\n"
     "        {command, ok: false, error}.\n"
     "-q, --quiet    no progress and no report: only errors are printed\n"
     "--no-progress  no progress line (the report is printed)",
     RunCheck},
    {"show", "PATCH [--json]", "list what a patch holds",
     "Prints the header, the builds the patch updates, and every manifest entry: operation,\n"
     "path, the new and the known old contents, and the recipes with their streams.\n"
     "PATCH may be bare patch data or a packaged updater.\n"
     "--json  print it as one JSON object instead:\n"
     "        command, ok  \"show\", and true when every checksum holds\n"
     "        packaged, dataOffset  a packaged updater, and where its patch data begins\n"
     "        formatVersion, totalSize, patchId (data hash, hex), intact\n"
     "        manifest     {codec, storedSize, decodedSize}\n"
     "        newBuild, oldBuilds  the build the patch makes and those it updates\n"
     "        blocks       [{codec, storedSize, decodedSize}]\n"
     "        entries      [{op, path, fallback, new {size, sha256} (files), old [{size,\n"
     "                     sha256}], recipes [{method, source, sourceContent, streams [{role,\n"
     "                     size, block, extents}]}]}]\n"
     "        A content the patch only reads (an old content of a file, a delta's source)\n"
     "        has sha256Prefix, the first 8 bytes of its SHA-256, in place of sha256.\n"
     "        A patch that cannot be read gives {command, ok: false, error}.",
     RunShow},
    {"package",
     "UPDATER PATCH_DATA -o OUTPUT [--force]\n"
     "        [--sign-cert CERT --sign-key KEY | --sign-pkcs12 FILE]\n"
     "        [--sign-password-file FILE] [--sign-timestamp URL]",
     "make the shipped updater: the linked updater, then the patch data and its trailer",
     "Writes OUTPUT as UPDATER (build/win32/updater.exe, which carries the patch library of\n"
     "the same build), then PATCH_DATA, then a 16-byte trailer: the data's length, its CRC-32,\n"
     "its offset (the updater's size) and \"DKNJ\". UPDATER must end exactly at its last\n"
     "section (link it with -s) and carry the patch library resource. PATCH_DATA must pass the\n"
     "checks the library makes before it changes anything (header, manifest, payload\n"
     "checksums), as the output of 'tilv2patch build' does. An UPDATER that is signed, or\n"
     "packaged already (it carries patch data and a trailer), is refused (exit 1), naming which.\n"
     "Refused before any work (exit 2): an OUTPUT (or OUTPUT.partial, OUTPUT.signed.partial)\n"
     "that is one of the input files, also through a link, and an OUTPUT that is a directory\n"
     "or exists already, unless --force.\n"
     "-o -     write the shipped file to standard output once it is complete (and signed); it\n"
     "         waits in the temporary directory (TMPDIR) until then\n"
     "--force  replace OUTPUT when it exists (it is kept otherwise)\n"
     "--sign-cert CERT  sign OUTPUT with Authenticode (SHA-256) through osslsigncode, after\n"
     "--sign-key KEY    the patch data and the trailer are in place: CERT is the certificate\n"
     "                  (PEM or DER, with its chain), KEY its private key; the signature then\n"
     "                  follows the trailer. UPDATER itself must be unsigned.\n"
     "--sign-pkcs12 FILE  sign with the key and certificates of a PKCS#12 file (.p12, .pfx)\n"
     "--sign-password-file FILE  the password of KEY or of the PKCS#12 file, read from FILE\n"
     "                  (its first line; an empty file for a PKCS#12 file without one). Without\n"
     "                  it, an encrypted KEY or a PKCS#12 file has its password asked once on\n"
     "                  the terminal, echo off; with no terminal (a pipe, a build job) the\n"
     "                  signing is refused. The password never goes on a command line.\n"
     "--sign-timestamp URL  have the signature time-stamped by this RFC 3161 server, so that\n"
     "                  it stays valid after the certificate expires\n"
     "Check the result with: osslsigncode verify -CAfile CHAIN.pem -in OUTPUT",
     RunPackage},
    {"version", "", "print the versions of the tool, the patch format and the libraries",
     "Prints the tool's version, the patch format version it writes and reads, and the\n"
     "versions of zstd, liblzma, zlib and (natively) libcrypto it runs with, as the\n"
     "libraries report them. 'tilv2patch --version' is the same.",
     RunVersion},
};

}  // namespace

std::span<const Command> Commands() { return kCommands; }

}  // namespace tilv2::cli
