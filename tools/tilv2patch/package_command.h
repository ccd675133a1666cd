// The package command: turns the linked updater and a patch data file into the shipped updater,
// the executable image followed by the patch data and the 16-byte trailer
// (interface/updater_trailer.h).
#pragma once

#include <ostream>

#include "cli.h"

namespace tilv2::cli {

// tilv2patch package UPDATER PATCH_DATA -o OUTPUT [--force] [--sign-cert CERT --sign-key KEY |
// --sign-pkcs12 FILE] [--sign-password-file FILE] [--sign-timestamp URL]. Writes OUTPUT as the
// updater file, then the patch data, then the trailer: the data's length, its CRC-32 (zlib),
// the offset of the data (the updater's size) and "DKNJ". With a signer, osslsigncode then
// signs the whole file with Authenticode (SHA-256, time-stamped when asked; signing.h): the
// signature follows the trailer, and the file is checked to still lead to its patch data.
// Refuses, with a message on err and kExitFailed:
//   - an updater that is not a PE image, whose file holds more than its image (an overlay such
//     as a COFF symbol table: link with -s) or that carries no well-formed patch library
//     resource;
//   - patch data that the library would refuse: the message names the part that fails the
//     library's checks (header, manifest, or the payload of an entry);
//   - an updater that is signed, or packaged already (it carries a trailer);
//   - a password that is needed and neither in a password file nor can be asked on a terminal
//     (asked before anything is written);
//   - a signer that cannot be started or fails (its messages are passed on);
// and, with kExitUsage before any work, an OUTPUT (or a file written beside it) that is one of
// the inputs, and an OUTPUT that is a directory or exists already without --force.
// The output is written beside OUTPUT and renamed into place when complete; "-o -" writes it
// in a temporary directory and then copies it to `out`.
int RunPackage(Arguments args, std::ostream& out, std::ostream& err);

}  // namespace tilv2::cli
