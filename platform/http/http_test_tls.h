// Tests' TLS material: a test CA of their own and a server certificate it issues for
// 127.0.0.1, made with the openssl tool in a folder of the test's. Trusted only where a test
// hands the CA to WinHttpTestTrustFile.
#pragma once

#include <cstdlib>
#include <string>

struct TestTls {
  std::string ca, cert, key;  // paths; empty when they could not be made
};

inline TestTls MakeTestTls(const std::string& folder) {
  const std::string q = "'" + folder + "'";
  const std::string commands =
      "cd " + q + " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' "
      "> server.ext && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout test-ca.key -out test-ca.crt -days 2 -subj '/CN=Vendrel test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
      "-out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in server.csr -CA test-ca.crt "
      "-CAkey test-ca.key -set_serial 2 -days 2 -out server.crt -extfile server.ext";
  if (std::system(("(" + commands + ") > /dev/null 2>&1").c_str()) != 0) return {};
  return {folder + "/test-ca.crt", folder + "/server.crt", folder + "/server.key"};
}
