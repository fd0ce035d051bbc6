/*
 * Checks how an OPC UA settings file and the node map it names become a config, or an error text.
 * The shared helper writes a good map and a settings file into a temporary folder and runs the
 * reader, so a test passes in just the keys it is about. Accepted settings are checked field by
 * field, refused ones by the complete error text. The last two tests write their own files,
 * because they need a missing or faulty map, or call the password file check without reading the
 * settings.
 */
#include "runtime/opcua/opcua_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test.h"

namespace vk::runtime {
namespace {

// The 50-element row beside single-element ones gives the reader exactly one counted array to
// find. The heartbeat row has the default heartbeat name, so it is found without a key in the
// settings.
const char kMap[] =
    "name,namespace,node,type,count\n"
    "Ch1.A,urn:x,s=A,Int16,1\n"
    "Ch1.M1_T_bstampin<.mM1_bsi_datavsauf1>,urn:x,s=C,Int16,1\n"
    "Ch1.M1_T_bstampin<.mM1_bsi_datavs1>,urn:x,s=D,Int16,50\n"
    "Ch1.Varkelon_heartbeat,urn:x,i=9,UInt16,1\n";

/// Reads "[OpcUa] NodeMap=nodes.csv" and `section` from `dir`, with kMap beside.
bool ReadWith(const test::TempDir& dir, const std::string& section, opcua::OpcUaConfig& config,
              std::string& error) {
  // Both files are written anew on each call, so a loop can use one folder for all its cases
  // without keys left from the case before.
  test::WriteFile(dir.File("nodes.csv"), kMap);
  // The section text follows NodeMap under the same heading, so its keys belong to [OpcUa] without
  // naming it again.
  test::WriteFile(dir.File("v.ini"), "[OpcUa]\nNodeMap=nodes.csv\n" + section);
  return ReadOpcUaSettings(dir.File("v.ini"), config, error);
}

TEST(OpcUaSettingsTest, DefaultsAndAMapBesideTheSettingsFile) {
  // Given only NodeMap, every other key should take its default, the counted arrays and
  // the heartbeat (by its default name) found in the map.
  test::TempDir dir;
  opcua::OpcUaConfig c;
  std::string error;
  ASSERT_TRUE(ReadWith(dir, "", c, error)) << error;
  EXPECT_EQ("opc.tcp://127.0.0.1:4840", c.endpoint);
  EXPECT_EQ(opcua::SecurityMode::None, c.security_mode);
  EXPECT_EQ("", c.security_policy);
  EXPECT_EQ(2000, c.connect_timeout_ms);
  EXPECT_EQ(500, c.request_timeout_ms);
  EXPECT_EQ(50, c.sampling_interval_ms);
  EXPECT_EQ(50, c.publishing_interval_ms);
  EXPECT_EQ(1000, c.image_max_age_ms);
  // One node for each row of kMap; the header line is not counted.
  EXPECT_EQ(4u, c.nodes.size());
  // This has to stop the test on failure, since the next line reads element 0.
  ASSERT_EQ(1u, c.counted.size());
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datavs1>", c.counted[0].array);
  EXPECT_EQ("Ch1.Varkelon_heartbeat", c.heartbeat);
}

TEST(OpcUaSettingsTest, EveryKeyIsRead) {
  // Given every key, each should be taken; relative paths from the settings' folder, the
  // password from the first line of its file.
  test::TempDir dir;
  test::WriteFile(dir.File("pw"), "geheim\nsecond line\n");
  opcua::OpcUaConfig c;
  std::string error;
  ASSERT_TRUE(ReadWith(dir,
                       "Endpoint=opc.tcp://plc:4840\nSecurityMode=Sign\n"
                       "SecurityPolicy=Aes256_Sha256_RsaPss\nCertificateFile=pki/own.der\n"
                       "PrivateKeyFile=pki/own.pem\nApplicationUri=urn:line3:host\n"
                       "TrustListFolder=pki/trusted\nUser=line3\nPasswordFile=pw\n"
                       "ConnectTimeoutMs=3000\nRequestTimeoutMs=250\nSamplingIntervalMs=0\n"
                       "PublishingIntervalMs=100\nImageMaxAgeMs=600\n",
                       c, error))
      << error;
  EXPECT_EQ("opc.tcp://plc:4840", c.endpoint);
  EXPECT_EQ(opcua::SecurityMode::Sign, c.security_mode);
  EXPECT_EQ("Aes256_Sha256_RsaPss", c.security_policy);
  EXPECT_EQ(dir.File("pki/own.der"), c.certificate_file);
  EXPECT_EQ(dir.File("pki/own.pem"), c.private_key_file);
  EXPECT_EQ("urn:line3:host", c.application_uri);
  EXPECT_EQ(dir.File("pki/trusted"), c.trust_list_folder);
  // No key sets this folder: it is derived from the trust list folder as its sibling, so
  // pki/trusted gives pki/rejected.
  EXPECT_EQ(dir.File("pki/rejected"), c.rejected_folder);
  EXPECT_EQ("line3", c.user);
  EXPECT_EQ("geheim", c.password);
  EXPECT_EQ(3000, c.connect_timeout_ms);
  EXPECT_EQ(250, c.request_timeout_ms);
  // Zero is a valid sampling interval, whereas a request timeout of 0 is refused.
  EXPECT_EQ(0, c.sampling_interval_ms);
  EXPECT_EQ(100, c.publishing_interval_ms);
  // 600 is accepted because it is not under three publishing intervals, here 3 x 100 = 300.
  EXPECT_EQ(600, c.image_max_age_ms);
}

TEST(OpcUaSettingsTest, EachFaultIsALineOfItsOwn) {
  // Given a wrong value, each should be refused with the key, and never the password.
  test::TempDir dir;
  test::WriteFile(dir.File("pw"), "geheim\n");
  // The expected texts are complete, so a row must set everything else its mode needs or a second
  // fault could show. The files c and k and the folder t are never created, and no row expects an
  // error about that. In the ImageMaxAgeMs row, 100 is under 3 x 50 = 150, with the publishing
  // interval at its default. An '@' stands for the temporary folder, whose path is known only at
  // run time.
  static const struct {
    const char* section;
    const char* error;
  } cases[] = {
      {"SecurityMode=Encrypt\n",
       "[OpcUa] SecurityMode 'Encrypt' is not None, Sign or SignAndEncrypt"},
      {"RequestTimeoutMs=0\n", "[OpcUa] RequestTimeoutMs '0' is not a number from 1 to 60000"},
      {"ImageMaxAgeMs=100\n",
       "[OpcUa] ImageMaxAgeMs 100 is under three publishing intervals (PublishingIntervalMs 50): "
       "the image would go stale between keep-alives"},
      {"Endpoint=tcp://plc:4840\n", "[OpcUa] endpoint 'tcp://plc:4840' is not opc.tcp://HOST:PORT"},
      {"SecurityMode=Sign\nSecurityPolicy=Basic512\nCertificateFile=c\nPrivateKeyFile=k\n"
       "TrustListFolder=t\n",
       "[OpcUa] unknown security policy 'Basic512' (Basic256Sha256, Aes128_Sha256_RsaOaep, "
       "Aes256_Sha256_RsaPss, Basic256, Basic128Rsa15)"},
      {"SecurityMode=SignAndEncrypt\nTrustListFolder=t\n",
       "[OpcUa] SecurityMode SignAndEncrypt needs the client's certificate and private key "
       "(docs/opcua.md shows how to make them)"},
      {"SecurityMode=Sign\nCertificateFile=c\nPrivateKeyFile=k\n",
       "[OpcUa] SecurityMode Sign needs a trust list folder for the server's certificate"},
      {"User=line3\nPasswordFile=pw\n",
       "[OpcUa] a user needs SecurityMode Sign or SignAndEncrypt: with None the password would "
       "travel in the clear"},
      {"PasswordFile=pw\n", "[OpcUa] PasswordFile is set but User is not"},
      {"SecurityMode=Sign\nCertificateFile=c\nPrivateKeyFile=k\nTrustListFolder=t\nUser=u\n",
       "[OpcUa] User 'u' needs a PasswordFile"},
      {"HeartbeatVariable=Ch1.A2\n",
       "[OpcUa] HeartbeatVariable 'Ch1.A2' is not in the node map @/nodes.csv (varkelon-host "
       "--write-node-map FILE --heartbeat adds it)"},
      {"HeartbeatVariable=Ch1.M1_T_bstampin<.mM1_bsi_datavs1>\n",
       "[OpcUa] HeartbeatVariable 'Ch1.M1_T_bstampin<.mM1_bsi_datavs1>' is not one Int16 or "
       "UInt16 in @/nodes.csv"},
  };
  for (const auto& k : cases) {
    // A fresh config for each case keeps values read by one case out of the next.
    opcua::OpcUaConfig c;
    std::string error;
    EXPECT_FALSE(ReadWith(dir, k.section, c, error)) << k.section;
    std::string expected = k.error;
    // Replacing one '@' is enough, as no expected text holds more than one.
    if (size_t at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, dir.path.string());
    EXPECT_EQ(expected, error) << k.section;
    // Checked for every case, including those whose settings name the file holding this password.
    EXPECT_EQ(std::string::npos, error.find("geheim"));
  }
}

// One config and one error string serve both reads, so the second comparison also shows that the
// new error replaces the old text and is not added to it.
TEST(OpcUaSettingsTest, TheNodeMapIsNeededAndItsFaultsAreTold) {
  test::TempDir dir;
  test::WriteFile(dir.File("v.ini"), "[OpcUa]\n");
  opcua::OpcUaConfig c;
  std::string error;
  EXPECT_FALSE(ReadOpcUaSettings(dir.File("v.ini"), c, error));
  EXPECT_EQ(
      "[OpcUa] NodeMap is not set: name the node map file (varkelon-host --write-node-map "
      "FILE writes one for the stations)",
      error);
  test::WriteFile(dir.File("bad.csv"), "a,1,s=A,Int16,1\nb,urn:x,s=B,Int8,1\n");
  test::WriteFile(dir.File("v.ini"), "[OpcUa]\nNodeMap=bad.csv\n");
  EXPECT_FALSE(ReadOpcUaSettings(dir.File("v.ini"), c, error));
  EXPECT_EQ(dir.File("bad.csv") +
                ":1:3: the namespace '1' is an index: give its URI (a PLC numbers its namespaces "
                "anew when its project is loaded)\n" +
                dir.File("bad.csv") +
                ":2:13: unknown type 'Int8' (Int16, UInt16, Int32, UInt32, Float or Double)",
            error);
}

TEST(OpcUaSettingsTest, APasswordFileEveryUserMayReadIsWarnedOf) {
  test::TempDir dir;
  test::WriteFile(dir.File("pw"), "geheim\n");
  // With neither NodeMap nor User these settings would be refused by the reader, but the warning
  // needs only the PasswordFile key.
  test::WriteFile(dir.File("v.ini"), "[OpcUa]\nPasswordFile=pw\n");
  ::chmod(dir.File("pw").c_str(), 0644);
  // The last digit of 0644 is 4, read permission for others, which brings the warning. The mode is
  // set after the file is written, so the result does not depend on the umask.
  EXPECT_EQ("the password file '" + dir.File("pw") +
                "' ([OpcUa] PasswordFile) can be read by every user (mode 0644); keep it from "
                "others: chmod o-rwx '" +
                dir.File("pw") + "'",
            OpcUaPasswordFileWarning(dir.File("v.ini")));
  ::chmod(dir.File("pw").c_str(), 0600);
  // With 0600 others have no permission, and an empty text means there is nothing to warn of.
  EXPECT_EQ("", OpcUaPasswordFileWarning(dir.File("v.ini")));
}

}  // namespace
}  // namespace vk::runtime
