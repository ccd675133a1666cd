// Authenticode signing of the shipped updater through osslsigncode: a certificate and key pair
// or a PKCS#12 file, the password from a file or asked once on the terminal, and an optional
// RFC 3161 time stamp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_password.h"

namespace tilv2::cli {

// What the signer is given. Either `pkcs12` or both `certificate` and `key` are set.
struct Signer {
  std::filesystem::path certificate, key;  // PEM or DER; the certificate with its chain
  std::filesystem::path pkcs12;            // a .p12/.pfx holding key and certificates
  std::optional<std::filesystem::path> passwordFile;
  std::string timestampUrl;  // an RFC 3161 time-stamp server, or ""
};

// The signing options as given on the command line (each unset when absent).
struct SigningOptions {
  std::optional<std::string> certificate, key, pkcs12, passwordFile, timestampUrl;
};

// The signer the options ask for, nothing when they ask for no signing; a usage problem in
// `problem` when they do not fit together (the caller then reports a usage error).
std::optional<Signer> MakeSigner(const SigningOptions& options, std::string& problem);

// A file the signer reads, which the command must not write over, and how a message names it.
struct SignerInput {
  std::filesystem::path path;
  std::string_view role;  // "the certificate", "the key", "the PKCS#12 file", "the password file"
};
std::vector<SignerInput> SignerInputs(const Signer& signer);

// How the summary names what signed, e.g. "cert.pem" or "release.p12".
std::string SignerName(const Signer& signer);

// True when a private key file is protected by a password: a PEM "ENCRYPTED PRIVATE KEY" or a
// traditional PEM key with "Proc-Type: 4,ENCRYPTED", or a DER EncryptedPrivateKeyInfo.
bool KeyIsEncrypted(std::string_view keyFile);

// True for an http:// or https:// URL with a host and no spaces or control characters.
bool IsTimestampUrl(std::string_view url);

// The password the signer is handed: the user's password file, a private file holding what
// was typed (removed with this object), or none.
struct SignerPassword {
  std::optional<std::filesystem::path> file;
  PasswordFile typed;
};

// Gets the password before any work is done: from the password file when one is given (an
// empty file: none), else, when the key is encrypted or for a PKCS#12 file, asked once on the
// terminal; without a terminal the signing is refused. An error text or "".
std::string ObtainSignerPassword(const Signer& signer, SignerPassword& password);

// Signs `input` into `output` with osslsigncode. The signer itself never asks for anything: it
// runs without a terminal. An error text or "".
std::string SignWithOsslsigncode(const Signer& signer, const SignerPassword& password,
                                 const std::filesystem::path& input,
                                 const std::filesystem::path& output);

}  // namespace tilv2::cli
