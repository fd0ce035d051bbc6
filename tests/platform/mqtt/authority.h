#pragma once

// A certificate authority a test makes with openssl, and the certificates it signs,
// for brokers with TLS.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker.h"
#include "test.h"

namespace vk::test {

inline bool Openssl(const std::vector<std::string>& args) {
  ToolRun run = RunTool("/usr/bin/openssl", args, std::chrono::seconds(20));
  EXPECT_EQ(0, run.exit_code) << run.err;
  return run.exit_code == 0;
}

/// A certificate authority in `dir`, and certificates it signs.
struct Authority {
  const TempDir& dir;
  std::string name;

  std::string Crt(const std::string& who) const { return dir.File(name + "-" + who + ".crt"); }
  std::string Key(const std::string& who) const { return dir.File(name + "-" + who + ".key"); }

  bool Make() {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Key("ca"), "-out", Crt("ca"), "-days", "2", "-subj",
                    "/CN=" + name});
  }

  /// A certificate for `cn`; the server's also names localhost and 127.0.0.1.
  bool Sign(const std::string& who, const std::string& cn) {
    std::string ext = dir.File(name + "-" + who + ".ext");
    WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    std::string csr = dir.File(name + "-" + who + ".csr");
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Key(who), "-out", csr, "-subj", "/CN=" + cn}) &&
           Openssl({"x509", "-req", "-in", csr, "-CA", Crt("ca"), "-CAkey", Key("ca"),
                    "-CAcreateserial", "-out", Crt(who), "-days", "2", "-extfile", ext});
  }
};

}  // namespace vk::test
