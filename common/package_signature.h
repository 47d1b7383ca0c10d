// Signatures of engine update files: the one rule by which vendrel-pack signs a package and a
// version file and the service verifies them before it trusts either.
//
// A signature is Ed25519 over a short statement, never over the file itself, so that a package
// of hundreds of megabytes is hashed in pieces instead of held in memory:
//   "Vendrel update signature 1\n" NAME "\n" SET "\n" SHA-512(file content, 64 bytes)
// NAME is the file's name on the update server ("kasperskyss.zip"), so that one engine's file
// cannot stand in for another's; SET is the set's version text (UpdateSetText of the version
// file), so that an older signed package cannot be paired with a newer version file.
//
// Forms: a public key is the base64 text of its 32 raw bytes (44 characters, a registry REG_SZ
// value); a signature file is the base64 text of the 64 signature bytes and a line end, served
// beside its file under the name plus ".sig". A private key is a PKCS#8 PEM file (OpenSSL's own
// form), readable by its owner alone.
#pragma once

#include <cstddef>

constexpr size_t UPDATE_KEY_BYTES = 32;
constexpr size_t UPDATE_SIGNATURE_BYTES = 64;
constexpr size_t UPDATE_KEY_TEXT_WIDTH = 48;        // 44 characters and the terminator
constexpr size_t UPDATE_SIGNATURE_TEXT_WIDTH = 96;  // 88 characters, the line end, terminator
constexpr size_t UPDATE_SET_TEXT_WIDTH = 20;        // a version text and the terminator
extern const char UPDATE_SIGNATURE_SUFFIX[];        // ".sig"

struct UpdateKey {
  unsigned char Raw[UPDATE_KEY_BYTES];
};

enum SignatureCheck {
  SIGNATURE_GOOD = 0,
  SIGNATURE_MALFORMED,   // not the base64 text of 64 bytes
  SIGNATURE_WRONG,       // does not verify: another key, another file, a changed byte
  SIGNATURE_UNREADABLE,  // the signed file could not be read
};

// The set text a file is signed with: the version file's first line, at most 19 characters.
void UpdateSetText(char (&out)[UPDATE_SET_TEXT_WIDTH], const char* version, size_t length);

// A public key from its text (surrounding blanks and line ends ignored). False when it is not
// the base64 text of 32 bytes.
bool ParseUpdateKey(const char* text, UpdateKey* out);

// Checks the signature text (as served, `length` bytes) of the file at path.
SignatureCheck VerifyUpdateFile(const UpdateKey& key, const char* name, const char* set,
                                const char* path, const char* signature, size_t length);

// Signs the file at path with the private key file; the signature text, line end included.
// False with a reason when the key cannot be read or is no Ed25519 key, or the file cannot be
// read.
bool SignUpdateFile(const char* privateKeyPath, const char* name, const char* set,
                    const char* path, char (&signature)[UPDATE_SIGNATURE_TEXT_WIDTH],
                    char (&error)[256]);

// Writes a new key pair: the private key (created, never replaced, mode 0600) and the public
// key's text and a line end. False with a reason.
bool WriteUpdateKeyPair(const char* privateKeyPath, const char* publicKeyPath, char (&error)[256]);
