// vendrel-pack: builds an engine update package and its version file from a folder of signature
// files, for an update server of one's own.
//   vendrel-pack [--key PRIVATE] kaspersky|bitdefender DATE FOLDER OUTDIR
//   vendrel-pack keygen PRIVATE PUBLIC
// DATE is the set's date "YYYY-MM-DD-hh:mm:ss" (UTC) or "now". Writes OUTDIR/kasperskyss.zip and
// OUTDIR/kasperskyss.txt (bitdefender.zip, bitdefender.txt): the files the update server offers
// under /avx/. Every regular file directly in FOLDER goes into the package, except a version
// file or an engine library of that name (a set carries signatures, never code). Exit 0; 1 when
// the package cannot be made; 2 on a bad command line. With --key each file gets a signature
// beside it (kasperskyss.zip.sig, kasperskyss.txt.sig; common/package_signature.h); without it
// the set is unsigned, and signatures of an earlier set are removed. keygen writes a new key
// pair: the private key (mode 0600, never replaced) and the public key's text for the gateway's
// UpdatePublicKey.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "common/control_channel.h"
#include "common/package_signature.h"
#include "common/version_file.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

int Usage() {
  fprintf(stderr, "usage: vendrel-pack [--key PRIVATE] kaspersky|bitdefender DATE FOLDER OUTDIR\n"
                  "       vendrel-pack keygen PRIVATE PUBLIC\n"
                  "  DATE: YYYY-MM-DD-hh:mm:ss (UTC) or now\n");
  return 2;
}

bool DateText(const char* arg, char (&out)[20]) {
  SYSTEMTIME st{};
  if (strcmp(arg, "now") == 0) {
    GetSystemTime(&st);
    FormatVersionText(out, st);
    return true;
  }
  FILETIME ft;
  if (strlen(arg) != VERSION_TEXT_LENGTH || !VersionTextToFileTime(arg, VERSION_TEXT_LENGTH, &ft))
    return false;
  memcpy(out, arg, VERSION_TEXT_LENGTH + 1);
  return true;
}

int Keygen(const char* privateKey, const char* publicKey) {
  char error[256];
  if (!WriteUpdateKeyPair(privateKey, publicKey, error)) {
    fprintf(stderr, "vendrel-pack: %s\n", error);
    return 1;
  }
  printf("%s (private, keep it off the gateway) and %s (the gateway's UpdatePublicKey)\n",
         privateKey, publicKey);
  return 0;
}

// The signature of the file at path written to path.sig.new, renamed later with the rest.
bool SignBeside(const char* key, const std::string& name, const char* set,
                const std::string& path, const std::string& signaturePath) {
  char signature[UPDATE_SIGNATURE_TEXT_WIDTH], error[256];
  if (!SignUpdateFile(key, name.c_str(), set, path.c_str(), signature, error)) {
    fprintf(stderr, "vendrel-pack: %s\n", error);
    return false;
  }
  if (!FsReplaceFile(signaturePath.c_str(), signature, strlen(signature))) {
    fprintf(stderr, "vendrel-pack: cannot write %s\n", signaturePath.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "keygen") == 0) return Keygen(argv[2], argv[3]);
  const char* key = nullptr;
  if (argc > 2 && strcmp(argv[1], "--key") == 0) {
    key = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 5) return Usage();
  ChannelEngine engine;
  if (strcmp(argv[1], "kaspersky") == 0)
    engine = ENGINE_KAV;
  else if (strcmp(argv[1], "bitdefender") == 0)
    engine = ENGINE_BD;
  else
    return Usage();
  char date[20];
  if (!DateText(argv[2], date)) {
    fprintf(stderr, "vendrel-pack: %s is not a date of the form 2031-07-04-13:05:00\n", argv[2]);
    return 2;
  }
  const std::string folder = argv[3], out = argv[4];
  const std::string base = engine == ENGINE_KAV ? "kasperskyss" : "bitdefender";

  std::vector<FsEntry> entries;
  if (!FsListFolder(folder.c_str(), &entries)) {
    fprintf(stderr, "vendrel-pack: cannot list %s\n", folder.c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (const FsEntry& e : entries) {
    if (e.folder || e.link) continue;
    if (strcasecmp(e.name, VersionFileName(engine)) == 0 ||
        strcasecmp(e.name, EngineLibraryName(engine)) == 0) {
      fprintf(stderr, "vendrel-pack: %s left out\n", e.name);
      continue;
    }
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    fprintf(stderr, "vendrel-pack: no signature files in %s\n", folder.c_str());
    return 1;
  }

  // Written beside the targets, then renamed over them: a server never offers half a package.
  const std::string zipPath = FsJoin(out, base + ".zip"), txtPath = FsJoin(out, base + ".txt");
  const std::string zipTemp = zipPath + ".new", txtTemp = txtPath + ".new";
  int error = 0;
  zip_t* z = zip_open(zipTemp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    fprintf(stderr, "vendrel-pack: cannot create %s\n", zipTemp.c_str());
    return 1;
  }
  for (const std::string& name : names) {
    zip_source_t* src = zip_source_file(z, FsJoin(folder, name).c_str(), 0, -1);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      fprintf(stderr, "vendrel-pack: cannot add %s: %s\n", name.c_str(), zip_strerror(z));
      zip_discard(z);
      return 1;
    }
    printf("  %s\n", name.c_str());
  }
  if (zip_close(z) != 0) {
    fprintf(stderr, "vendrel-pack: cannot write %s: %s\n", zipTemp.c_str(), zip_strerror(z));
    zip_discard(z);
    FsDelete(zipTemp.c_str());
    return 1;
  }
  const std::string text = std::string(date) + "\n";
  if (!FsReplaceFile(txtTemp.c_str(), text.data(), text.size())) {
    fprintf(stderr, "vendrel-pack: cannot write into %s\n", out.c_str());
    return 1;
  }
  // The signatures cover the files as the server will offer them, under their final names.
  const std::string zipSig = zipPath + UPDATE_SIGNATURE_SUFFIX;
  const std::string txtSig = txtPath + UPDATE_SIGNATURE_SUFFIX;
  if (key && (!SignBeside(key, base + ".zip", date, zipTemp, zipSig + ".new") ||
              !SignBeside(key, base + ".txt", date, txtTemp, txtSig + ".new"))) {
    FsDelete(zipTemp.c_str());
    FsDelete(txtTemp.c_str());
    return 1;
  }
  // The package before its version file: a server never offers a version without its set.
  bool moved = FsRename(zipTemp.c_str(), zipPath.c_str(), TRUE);
  if (key) {
    moved = moved && FsRename((zipSig + ".new").c_str(), zipSig.c_str(), TRUE) &&
            FsRename((txtSig + ".new").c_str(), txtSig.c_str(), TRUE);
  } else {
    // An earlier set's signatures would only make the gateway refuse this one.
    FsDelete(zipSig.c_str());
    FsDelete(txtSig.c_str());
  }
  moved = moved && FsRename(txtTemp.c_str(), txtPath.c_str(), TRUE);
  if (!moved) {
    fprintf(stderr, "vendrel-pack: cannot write into %s\n", out.c_str());
    return 1;
  }
  printf("%s (%zu files) and %s: %s, %s\n", zipPath.c_str(), names.size(), txtPath.c_str(), date,
         key ? "signed" : "unsigned");
  return 0;
}
