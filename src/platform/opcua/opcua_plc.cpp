#include "platform/opcua/opcua_plc.h"

#include <mbedtls/md.h>
#include <mbedtls/x509_crt.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/csv_lines.h"
#include "platform/opcua/errors.h"
#include "platform/plc/counted_arrays.h"
#include "platform/plc/process_image.h"
#include "platform/runtime_error.h"

namespace vk::opcua {

const char* SecurityModeName(SecurityMode mode) {
  switch (mode) {
    case SecurityMode::None:
      return "None";
    case SecurityMode::Sign:
      return "Sign";
    case SecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
  }
  return "?";
}

std::string LinkEvent::Text() const {
  switch (kind) {
    case Kind::Connected:
      return "session with " + peer + " made";
    case Kind::Lost:
      return "session with " + peer + " lost: " + cause;
    case Kind::Refused:
      return "cannot make a session with " + peer + ": " + cause;
    case Kind::Resubscribed:
      return "the subscription of the session with " + peer + " went silent; it is made anew";
  }
  return cause;
}

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
constexpr const char* kPolicies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                     "Aes256_Sha256_RsaPss", "Basic256", "Basic128Rsa15"};

/// Nodes per Read request, well under what PLCs take.
constexpr size_t kNodesPerRead = 500;
/// The client's own timers are looked at at least this often.
constexpr int64_t kLongestTimerMs = 200;

int64_t Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string CodeName(UA_StatusCode code) { return UA_StatusCode_name(code); }

std::string Text(const UA_String& s) {
  return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

/// open62541 tells of itself only when asked to (VARKELON_OPCUA_LOG set): what matters
/// reaches the caller as an error.
void LibraryLog(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
  static const bool wanted = std::getenv("VARKELON_OPCUA_LOG") != nullptr;
  if (!wanted || level < UA_LOGLEVEL_INFO) return;
  std::fputs("open62541: ", stderr);
  std::vfprintf(stderr, msg, args);
  std::fputc('\n', stderr);
}
UA_Logger g_logger = {LibraryLog, nullptr, nullptr};

bool ReadBytes(const std::string& path, std::string& bytes, std::string& why) {
  if (!ReadWholeFile(path, bytes, why)) return false;
  // mbedTLS reads PEM only with its terminating zero.
  if (bytes.rfind("-----BEGIN", 0) == 0) bytes.push_back('\0');
  return true;
}

UA_ByteString Bytes(const std::string& s) {
  UA_ByteString b;
  b.length = s.size();
  b.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()));
  return b;
}

/// Whether a status code says the session or its connection went.
bool IsLoss(UA_StatusCode code) {
  switch (code) {
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADCOMMUNICATIONERROR:
    case UA_STATUSCODE_BADDISCONNECT:
      return true;
    default:
      return false;
  }
}

/// Element `i` of a variant's numbers as a double; false when the type is no number.
bool NumberOf(const UA_Variant& v, size_t i, double& out) {
  const void* p = static_cast<const char*>(v.data) + i * v.type->memSize;
  switch (v.type->typeKind) {
    case UA_DATATYPEKIND_SBYTE:
      out = *static_cast<const UA_SByte*>(p);
      return true;
    case UA_DATATYPEKIND_BYTE:
      out = *static_cast<const UA_Byte*>(p);
      return true;
    case UA_DATATYPEKIND_INT16:
      out = *static_cast<const UA_Int16*>(p);
      return true;
    case UA_DATATYPEKIND_UINT16:
      out = *static_cast<const UA_UInt16*>(p);
      return true;
    case UA_DATATYPEKIND_INT32:
      out = *static_cast<const UA_Int32*>(p);
      return true;
    case UA_DATATYPEKIND_UINT32:
      out = *static_cast<const UA_UInt32*>(p);
      return true;
    case UA_DATATYPEKIND_INT64:
      out = static_cast<double>(*static_cast<const UA_Int64*>(p));
      return true;
    case UA_DATATYPEKIND_UINT64:
      out = static_cast<double>(*static_cast<const UA_UInt64*>(p));
      return true;
    case UA_DATATYPEKIND_FLOAT:
      out = *static_cast<const UA_Float*>(p);
      return true;
    case UA_DATATYPEKIND_DOUBLE:
      out = *static_cast<const UA_Double*>(p);
      return true;
    default:
      return false;
  }
}

const UA_DataType* TypeOf(NodeType type) {
  switch (type) {
    case NodeType::Int16:
      return &UA_TYPES[UA_TYPES_INT16];
    case NodeType::UInt16:
      return &UA_TYPES[UA_TYPES_UINT16];
    case NodeType::Int32:
      return &UA_TYPES[UA_TYPES_INT32];
    case NodeType::UInt32:
      return &UA_TYPES[UA_TYPES_UINT32];
    case NodeType::Float:
      return &UA_TYPES[UA_TYPES_FLOAT];
    case NodeType::Double:
      return &UA_TYPES[UA_TYPES_DOUBLE];
  }
  return &UA_TYPES[UA_TYPES_INT16];
}

/// "ns=URI;s=..." for messages.
std::string NodeText(const NodeRow& row) { return row.namespace_uri + ";" + row.identifier; }

/// What a call does, for its messages ("the write of NAME (NS;NODE)"), made into text
/// only when a message needs it: most calls need none.
struct What {
  const char* verb = "";
  const NodeRow* row = nullptr;  // the variable; none: `verb` alone
  const char* more = "";
  std::string Text() const {
    if (row == nullptr) return verb;
    std::string text = std::string(verb) + " " + row->name;
    if (std::strcmp(verb, "the write of") == 0) text += " (" + NodeText(*row) + ")";
    return text + more;
  }
};

/// The value of `row` from what the server holds, in the kinds the header names.
Value Decode(const NodeRow& row, const UA_Variant& v) {
  auto bad = [&](const std::string& why) {
    throw RuntimeError(opcuaerr::kBadValue,
                       "PLC variable " + row.name + " (" + NodeText(row) + "): " + why, kSource);
  };
  if (v.type == nullptr || v.data == nullptr) bad("the server holds no value");
  const bool scalar = UA_Variant_isScalar(&v);
  const size_t n = scalar ? 1 : v.arrayLength;
  if (row.count == 1 && !scalar) bad("the server holds an array where the node map has a scalar");
  if (row.count > 1 && scalar) bad("the server holds a scalar where the node map has an array");
  if (v.arrayDimensionsSize > 1) bad("the server holds an array of more than one dimension");
  double number = 0;
  if (n > 0 && !NumberOf(v, 0, number)) {
    bad(std::string("the server holds a ") + v.type->typeName + ", not a number");
  }
  auto each = [&](auto convert) {
    using T = decltype(convert(0.0));
    std::vector<T> out(n);
    for (size_t i = 0; i < n; ++i) {
      NumberOf(v, i, number);
      out[i] = convert(number);
    }
    return out;
  };
  auto whole = [&](double x, double low, double high) {
    if (!(x >= low && x <= high) || x != std::floor(x)) {
      bad("the server's value " + std::to_string(x) + " is not an " + NodeTypeName(row.type));
    }
    return x;
  };
  switch (row.type) {
    case NodeType::Int16: {
      auto out = each([&](double x) { return static_cast<int16_t>(whole(x, -32768, 32767)); });
      return scalar ? Value::Int16(out[0]) : Value::Int16Array(std::move(out));
    }
    case NodeType::UInt16:
    case NodeType::Int32: {
      const double low = row.type == NodeType::UInt16 ? 0 : -2147483648.0;
      const double high = row.type == NodeType::UInt16 ? 65535 : 2147483647.0;
      auto out = each([&](double x) { return static_cast<int32_t>(whole(x, low, high)); });
      return scalar ? Value::Int32(out[0]) : Value::Int32Array(std::move(out));
    }
    case NodeType::UInt32: {
      auto out = each([&](double x) { return whole(x, 0, 4294967295.0); });
      return scalar ? Value::Double(out[0]) : Value::DoubleArray(std::move(out));
    }
    case NodeType::Float: {
      auto out = each([](double x) { return static_cast<float>(x); });
      return scalar ? Value::Single(out[0]) : Value::SingleArray(std::move(out));
    }
    case NodeType::Double: {
      auto out = each([](double x) { return x; });
      return scalar ? Value::Double(out[0]) : Value::DoubleArray(std::move(out));
    }
  }
  return Value();
}

/// How many elements `value` gives `row`: a scalar row a number or an array of one
/// element; an array row an array of 1 to row.count elements. Raises 13 or 9.
size_t ElementCount(const NodeRow& row, const Value& value) {
  if (!value.IsArray()) {
    if (row.count > 1) {
      throw RuntimeError(err::kTypeMismatch,
                         "PLC variable " + row.name + " is an array of " +
                             std::to_string(row.count) + "; it takes no single number",
                         kSource);
    }
    if (!value.IsNumeric()) {
      throw RuntimeError(
          err::kTypeMismatch,
          "PLC variable " + row.name + " takes numbers, not " + KindName(value.kind()), kSource);
    }
    return 1;
  }
  const int n = value.Count();
  if (n < 1 || n > row.count) {
    throw RuntimeError(err::kSubscript,
                       "PLC variable " + row.name + " takes 1 to " + std::to_string(row.count) +
                           " elements, not " + std::to_string(n),
                       kSource);
  }
  return static_cast<size_t>(n);
}

/// An integer of `x` for `row`, rounded to even, or error 6 outside low..high.
double WholeFor(const NodeRow& row, double x, double low, double high) {
  const double whole = std::nearbyint(x);
  if (!(whole >= low && whole <= high)) {
    throw RuntimeError(err::kOverflow,
                       "PLC variable " + row.name + ": " + Value::Double(x).Describe() +
                           " does not fit an " + NodeTypeName(row.type),
                       kSource);
  }
  return whole;
}

/// `value` as the variant the Write service sends for `row` (see ElementCount): the
/// numbers straight from the value, no element copied as a value of its own.
void Encode(const NodeRow& row, const Value& value, UA_Variant& out) {
  const size_t n = ElementCount(row, value);
  const UA_DataType* type = TypeOf(row.type);
  void* data = UA_Array_new(n, type);
  if (data == nullptr) throw RuntimeError(err::kInternal, "out of memory", kSource);
  try {
    for (size_t i = 0; i < n; ++i) {
      const double x = value.IsArray() ? value.NumberAt(static_cast<int>(i)) : value.ToDouble();
      switch (row.type) {
        case NodeType::Int16:
          static_cast<UA_Int16*>(data)[i] = static_cast<UA_Int16>(WholeFor(row, x, -32768, 32767));
          break;
        case NodeType::UInt16:
          static_cast<UA_UInt16*>(data)[i] = static_cast<UA_UInt16>(WholeFor(row, x, 0, 65535));
          break;
        case NodeType::Int32:
          static_cast<UA_Int32*>(data)[i] =
              static_cast<UA_Int32>(WholeFor(row, x, -2147483648.0, 2147483647.0));
          break;
        case NodeType::UInt32:
          static_cast<UA_UInt32*>(data)[i] =
              static_cast<UA_UInt32>(WholeFor(row, x, 0, 4294967295.0));
          break;
        case NodeType::Float:
          static_cast<UA_Float*>(data)[i] = static_cast<UA_Float>(x);
          break;
        case NodeType::Double:
          static_cast<UA_Double*>(data)[i] = x;
          break;
      }
    }
  } catch (...) {
    UA_Array_delete(data, n, type);
    throw;
  }
  UA_Variant_init(&out);
  if (row.count == 1) {
    UA_Variant_setScalar(&out, data, type);  // one element's memory is a scalar's
  } else {
    UA_Variant_setArray(&out, data, n, type);
  }
}

}  // namespace

bool DescribeCertificate(const std::string& bytes, std::string& subject, std::string& thumbprint,
                         std::string& der) {
  std::string input = bytes;
  if (input.rfind("-----BEGIN", 0) == 0 && (input.empty() || input.back() != '\0')) {
    input.push_back('\0');
  }
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) != 0) {
    mbedtls_x509_crt_free(&crt);
    return false;
  }
  char name[1024] = {};
  if (mbedtls_x509_dn_gets(name, sizeof name, &crt.subject) < 0) name[0] = '\0';
  subject = name;
  der.assign(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
  unsigned char sha1[20] = {};
  mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), crt.raw.p, crt.raw.len, sha1);
  mbedtls_x509_crt_free(&crt);
  static const char kHex[] = "0123456789ABCDEF";
  thumbprint.clear();
  for (unsigned char c : sha1) {
    thumbprint += kHex[c >> 4];
    thumbprint += kHex[c & 15];
  }
  return true;
}

std::vector<std::string> CheckConfig(const OpcUaConfig& c) {
  std::vector<std::string> faults;
  if (c.endpoint.rfind("opc.tcp://", 0) != 0 || c.endpoint.size() <= 10) {
    faults.push_back("endpoint '" + c.endpoint + "' is not opc.tcp://HOST:PORT");
  }
  if (!c.security_policy.empty() && c.security_policy != "None" &&
      std::find(std::begin(kPolicies), std::end(kPolicies), c.security_policy) ==
          std::end(kPolicies)) {
    std::string known;
    for (const char* p : kPolicies) known += std::string(known.empty() ? "" : ", ") + p;
    faults.push_back("unknown security policy '" + c.security_policy + "' (" + known + ")");
  }
  if (c.security_mode == SecurityMode::None) {
    if (!c.security_policy.empty() && c.security_policy != "None") {
      faults.push_back("security policy " + c.security_policy + " needs SecurityMode Sign or " +
                       "SignAndEncrypt");
    }
    if (!c.user.empty()) {
      faults.push_back(
          "a user needs SecurityMode Sign or SignAndEncrypt: with None the password would "
          "travel in the clear");
    }
  } else {
    if (c.security_policy == "None") {
      faults.push_back(std::string("SecurityMode ") + SecurityModeName(c.security_mode) +
                       " needs a security policy other than None");
    }
    if (c.certificate_file.empty() || c.private_key_file.empty()) {
      faults.push_back(std::string("SecurityMode ") + SecurityModeName(c.security_mode) +
                       " needs the client's certificate and private key (docs/opcua.md shows how "
                       "to make them)");
    }
    if (c.trust_list_folder.empty()) {
      faults.push_back(std::string("SecurityMode ") + SecurityModeName(c.security_mode) +
                       " needs a trust list folder for the server's certificate");
    }
  }
  return faults;
}

namespace {

/// A PLC variable of the map, with its node once the session has looked up its
/// namespace, and for a scalar its place in the image.
struct Variable {
  NodeRow row;
  UA_NodeId node;
  bool resolved = false;
  std::string unresolved;                     // why it has no node in this session
  int scalar = -1;                            // its number in the image; -1: an array
  bool monitored = false;                     // the subscription watches it
  UA_StatusCode status = UA_STATUSCODE_GOOD;  // what the server last said of its value
  UA_DateTime server_time = 0;  // of the image's value, by the server's clock; 0: none known

  Variable() { UA_NodeId_init(&node); }
  ~Variable() { UA_NodeId_clear(&node); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;
};

Value ZeroOf(const NodeRow& row) {
  switch (row.type) {
    case NodeType::Int16:
      return Value::Int16(0);
    case NodeType::UInt16:
    case NodeType::Int32:
      return Value::Int32(0);
    case NodeType::Float:
      return Value::Single(0);
    default:
      return Value::Double(0);
  }
}

}  // namespace

struct OpcUaLink::Impl : plc::VariableReads {
  enum class Phase { None, Connecting, Activated, Ready };

  OpcUaConfig config;
  EventLoop& loop;
  Stats stats;
  std::deque<Variable> variables;  // by number, in the map's order
  std::unordered_map<std::string, int> numbers;
  std::vector<Variable*> scalars;  // by their number in the image
  plc::ProcessImage image;
  plc::CountedArrays counted;
  std::vector<int> due;  // blocks of the image to read, kept to spare an allocation
  uint16_t beat = 0;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // The session of this attempt; none while `client` is null.
  UA_Client* client = nullptr;
  Phase phase = Phase::None;
  Clock::time_point deadline{};  // of the attempt
  Clock::time_point retry_at{};  // the end of the hold-off
  Clock::time_point heard_at{};  // the server's last bytes
  std::string unreachable;       // why, during the hold-off
  bool answering = true;
  std::string not_answering;
  bool lost = false;
  std::string lost_reason;
  // The subscription went silent or ended: the image is not taken as fresh from what the
  // server sends, until a new subscription is made (or the server is heard to be hung).
  bool subscription_gone = false;
  bool told_refused = false;  // the reason of failed attempts is told once
  std::string last_refusal;
  UA_UInt32 subscription = 0;
  std::unique_ptr<EventLoop::SocketWatch> watch;
  int fd = -1;
  std::unique_ptr<EventLoop::LoopTimer> timer;
  UA_ConnectionManager* cm = nullptr;
  UA_StatusCode (*open_connection)(UA_ConnectionManager*, const UA_KeyValueMap*, void*, void*,
                                   UA_ConnectionManager_connectionCallback) = nullptr;
  UA_ConnectionManager_connectionCallback client_callback = nullptr;
  const UA_CertificateVerification* cv = nullptr;
  UA_StatusCode (*verify)(const UA_CertificateVerification*, const UA_ByteString*) = nullptr;
  bool trust_list_empty = false;
  std::string rejected;  // the server certificate the last attempt refused
  UA_StatusCode rejected_status = UA_STATUSCODE_GOOD;

  /// The links by their client's connection manager and certificate check, for the
  /// library's callbacks (one thread: no lock).
  static std::unordered_map<const void*, Impl*>& Links() {
    static std::unordered_map<const void*, Impl*> links;
    return links;
  }
  static Impl* Of(const void* key) {
    auto it = Links().find(key);
    return it == Links().end() ? nullptr : it->second;
  }

  Impl(OpcUaConfig c, EventLoop& l)
      : config(std::move(c)),
        loop(l),
        image(config.image_max_age_ms),
        counted(static_cast<int>(config.nodes.size())) {
    for (const NodeRow& row : config.nodes) {
      numbers[row.name] = static_cast<int>(variables.size());
      variables.emplace_back().row = row;
    }
    for (Variable& v : variables) {
      if (v.row.count != 1) continue;
      v.scalar = static_cast<int>(scalars.size());
      scalars.push_back(&v);
    }
    // The scalars in blocks of one Read each, all on the one session.
    for (size_t first = 0; first < scalars.size(); first += kNodesPerRead) {
      image.AddBlock(0, static_cast<int>(std::min(kNodesPerRead, scalars.size() - first)));
    }
    for (const CountedArray& pair : config.counted) {
      auto counter = numbers.find(pair.counter), array = numbers.find(pair.array);
      if (counter == numbers.end() || array == numbers.end()) continue;
      const NodeRow& row = variables[static_cast<size_t>(counter->second)].row;
      if (row.count == 1) counted.Pair(counter->second, array->second, ZeroOf(row));
    }
    timer = loop.MakeTimer([this] { Pump(); });
  }

  ~Impl() {
    *alive = false;
    EndSession();
  }

  const std::string& Endpoint() const { return config.endpoint; }

  int Find(const std::string& name) {
    auto it = numbers.find(name);
    if (it == numbers.end()) {
      throw RuntimeError(opcuaerr::kUnknownVariable, "PLC variable not in the node map: " + name,
                         kSource);
    }
    return it->second;
  }

  void Tell(LinkEvent::Kind kind, const std::string& cause) {
    LinkEvent e{kind, Endpoint(), cause};
    std::weak_ptr<bool> live = alive;
    loop.Post([this, live, e] {
      if (live.lock() && on_event) on_event(e);
    });
  }
  std::function<void(const LinkEvent&)> on_event;

  // --- The session ---------------------------------------------------------

  /// Makes a new client and starts its connection; false with the reason.
  bool StartAttempt(std::string& why) {
    ++stats.attempts;
    UA_ClientConfig cc;
    std::memset(&cc, 0, sizeof cc);
    cc.logging = &g_logger;
    UA_ClientConfig_setDefault(&cc);
    cc.timeout = static_cast<UA_UInt32>(config.request_timeout_ms);
    cc.requestedSessionTimeout = 60000;
    cc.clientContext = this;
    cc.stateCallback = &Impl::OnState;
    cc.subscriptionInactivityCallback = &Impl::OnInactive;
    std::string policy = config.security_policy;
    if (config.security_mode == SecurityMode::None) {
      cc.securityMode = UA_MESSAGESECURITYMODE_NONE;
      policy = "None";
    } else {
      std::string cert, key;
      std::vector<std::string> trusted;
      if (!ReadBytes(config.certificate_file, cert, why)) {
        why = "cannot read the client certificate " + config.certificate_file + ": " + why;
        UA_ClientConfig_clear(&cc);
        return false;
      }
      if (!ReadBytes(config.private_key_file, key, why)) {
        why = "cannot read the client's private key " + config.private_key_file + ": " + why;
        UA_ClientConfig_clear(&cc);
        return false;
      }
      if (!TrustList(trusted, why)) {
        UA_ClientConfig_clear(&cc);
        return false;
      }
      std::vector<UA_ByteString> list;
      for (const std::string& t : trusted) list.push_back(Bytes(t));
      trust_list_empty = list.empty();
      UA_StatusCode rc = UA_ClientConfig_setDefaultEncryption(&cc, Bytes(cert), Bytes(key),
                                                              list.empty() ? nullptr : list.data(),
                                                              list.size(), nullptr, 0);
      if (rc != UA_STATUSCODE_GOOD) {
        why = "the client certificate " + config.certificate_file + " or its key " +
              config.private_key_file + " cannot be used (" + CodeName(rc) + ")";
        UA_ClientConfig_clear(&cc);
        return false;
      }
      cc.securityMode = config.security_mode == SecurityMode::Sign
                            ? UA_MESSAGESECURITYMODE_SIGN
                            : UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
      UA_String_clear(&cc.clientDescription.applicationUri);
      cc.clientDescription.applicationUri = UA_STRING_ALLOC(config.application_uri.c_str());
    }
    if (!policy.empty()) {
      UA_String_clear(&cc.securityPolicyUri);
      cc.securityPolicyUri = UA_STRING_ALLOC((kPolicyPrefix + policy).c_str());
    }
    if (!config.user.empty()) {
      UA_ClientConfig_setAuthenticationUsername(&cc, config.user.c_str(), config.password.c_str());
    }
    client = UA_Client_newWithConfig(&cc);
    if (client == nullptr) {
      why = "cannot make an OPC UA client";
      return false;
    }
    UA_ClientConfig* live = UA_Client_getConfig(client);
    for (UA_EventSource* es = live->eventLoop->eventSources; es != nullptr; es = es->next) {
      if (es->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) continue;
      auto* m = reinterpret_cast<UA_ConnectionManager*>(es);
      UA_String tcp = UA_STRING_STATIC("tcp");
      if (!UA_String_equal(&m->protocol, &tcp)) continue;
      cm = m;
      open_connection = m->openConnection;
      m->openConnection = &Impl::OpenConnection;
      Links()[cm] = this;
    }
    if (config.security_mode != SecurityMode::None) {
      cv = &live->certificateVerification;
      verify = live->certificateVerification.verifyCertificate;
      live->certificateVerification.verifyCertificate = &Impl::Verify;
      Links()[cv] = this;
    }
    rejected.clear();
    subscription_gone = false;
    lost = false;
    lost_reason.clear();
    answering = true;
    phase = Phase::Connecting;
    deadline = Clock::now() + std::chrono::milliseconds(config.connect_timeout_ms);
    UA_StatusCode rc = UA_Client_connectAsync(client, config.endpoint.c_str());
    if (rc != UA_STATUSCODE_GOOD) {
      why = Refusal(rc);
      EndSession();
      return false;
    }
    return true;
  }

  /// The files of the trust list folder, each a certificate.
  bool TrustList(std::vector<std::string>& out, std::string& why) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(config.trust_list_folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) {
      why = "cannot read the trust list folder " + config.trust_list_folder + ": " + ec.message();
      return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::string bytes, subject, thumb, der;
      if (!ReadBytes(f.string(), bytes, why) || !DescribeCertificate(bytes, subject, thumb, der)) {
        continue;  // not a certificate: a note beside them, say
      }
      out.push_back(std::move(der));
    }
    return true;
  }

  /// Drops the client and everything of its session.
  void EndSession() {
    watch.reset();
    fd = -1;
    if (timer) timer->Stop();
    if (client != nullptr) {
      UA_Client* c = client;
      client = nullptr;
      UA_Client_delete(c);  // closes what is open; the callbacks below still find us
    }
    if (cm != nullptr) Links().erase(cm);
    if (cv != nullptr) Links().erase(cv);
    cm = nullptr;
    cv = nullptr;
    client_callback = nullptr;
    phase = Phase::None;
    subscription = 0;
    image.Forget(0);
    for (Variable& v : variables) {
      UA_NodeId_clear(&v.node);
      v.resolved = false;
      v.monitored = false;
      v.status = UA_STATUSCODE_GOOD;
      v.server_time = 0;
    }
  }

  /// Why an attempt failed, for people: the server certificate's subject, thumbprint
  /// and the file to put it in when it was not trusted.
  std::string Refusal(UA_StatusCode rc) {
    if (!rejected.empty()) return CertificateRefusal();
    if (rc == UA_STATUSCODE_BADUSERACCESSDENIED || rc == UA_STATUSCODE_BADIDENTITYTOKENINVALID ||
        rc == UA_STATUSCODE_BADIDENTITYTOKENREJECTED) {
      return CodeName(rc) + (config.user.empty() ? " (anonymous session refused)"
                                                 : " (the user " + config.user + " was refused)");
    }
    return CodeName(rc);
  }

  std::string CertificateRefusal() {
    std::string subject, thumb, der;
    if (!DescribeCertificate(rejected, subject, thumb, der)) {
      return CodeName(rejected_status) + ": the server's certificate cannot be read";
    }
    std::string text = "the server's certificate is not trusted (" + CodeName(rejected_status) +
                       "): subject '" + subject + "', SHA-1 thumbprint " + thumb;
    const bool untrusted = rejected_status == UA_STATUSCODE_BADCERTIFICATEUNTRUSTED ||
                           rejected_status == UA_STATUSCODE_BADCERTIFICATECHAININCOMPLETE;
    if (!untrusted) return text;
    const std::string name = thumb + ".der";
    text += "; to trust it, put it into " +
            (fs::path(config.trust_list_folder) / name).lexically_normal().string();
    if (!config.rejected_folder.empty()) {
      std::error_code ec;
      fs::create_directories(config.rejected_folder, ec);
      const fs::path copy = (fs::path(config.rejected_folder) / name).lexically_normal();
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out.write(der.data(), static_cast<std::streamsize>(der.size()));
      out.close();
      if (out) text += " (a copy is in " + copy.string() + ")";
    }
    return text;
  }

  /// Ends a failed attempt: the hold-off begins, with `why` for its calls.
  [[noreturn]] void FailAttempt(const std::string& why, const What& what) {
    EndSession();
    unreachable = why;
    retry_at = Clock::now() + std::chrono::milliseconds(kHoldOffMs);
    if (why != last_refusal) {
      last_refusal = why;
      Tell(LinkEvent::Kind::Refused, why);
    }
    throw RuntimeError(opcuaerr::kNotReachable,
                       "PLC not reachable: " + Endpoint() + ": " + why + " (" + what.Text() + ")",
                       kSource);
  }

  /// Makes sure a session with its image is up, or raises.
  void EnsureSession(const What& what) {
    Advance();
    if (phase == Phase::Ready) {
      if (!answering) {
        throw RuntimeError(
            opcuaerr::kNotAnswering,
            "PLC not answering: " + Endpoint() + ": " + not_answering + " (" + what.Text() + ")",
            kSource);
      }
      return;
    }
    if (client == nullptr) {
      if (Clock::now() < retry_at) {
        throw RuntimeError(
            opcuaerr::kNotReachable,
            "PLC not reachable: " + Endpoint() + ": " + unreachable + " (" + what.Text() + ")",
            kSource);
      }
      std::string why;
      if (!StartAttempt(why)) FailAttempt(why, what);
    }
    while (phase != Phase::Ready) {
      const int64_t left = Milliseconds(deadline - Clock::now());
      if (left <= 0) {
        FailAttempt("no session within " + std::to_string(config.connect_timeout_ms) + " ms" +
                        (phase == Phase::Connecting ? "" : " (the session's set-up was not done)"),
                    what);
      }
      UA_Client_run_iterate(client, static_cast<UA_UInt32>(std::min<int64_t>(left, 50)));
      std::string why;
      if (lost) FailAttempt(lost_reason, what);
      if (phase == Phase::Activated && !SetUp(why)) FailAttempt(why, what);
    }
    Reschedule();
  }

  /// What the client's callbacks noted, acted on outside them.
  void Advance() {
    if (client == nullptr) return;
    if (subscription_gone && phase == Phase::Ready && answering && !lost) Resubscribe();
    if (lost) {
      const bool was_up = phase == Phase::Ready;
      const std::string why = lost_reason;
      EndSession();
      if (was_up) {
        Tell(LinkEvent::Kind::Lost, why);
        retry_at = Clock::now();  // a server back from a restart is taken at once
      } else {
        unreachable = why;
        retry_at = Clock::now() + std::chrono::milliseconds(kHoldOffMs);
      }
      return;
    }
    if (phase == Phase::Activated) {
      std::string why;
      if (!SetUp(why)) {
        EndSession();
        unreachable = why;
        retry_at = Clock::now() + std::chrono::milliseconds(kHoldOffMs);
      }
    }
  }

  /// The client's work that is due: from the socket and the timer of the host's loop.
  void Pump() {
    if (client == nullptr) return;
    UA_Client_run_iterate(client, 0);
    Advance();
    Reschedule();
  }

  void Reschedule() {
    if (client == nullptr || !timer) return;
    UA_EventLoop* el = UA_Client_getConfig(client)->eventLoop;
    const UA_DateTime now = el->dateTime_nowMonotonic(el);
    const UA_DateTime next = el->nextCyclicTime(el);
    int64_t ms = next <= now ? 0 : (next - now) / UA_DATETIME_MSEC;
    if (phase == Phase::Connecting) ms = std::min<int64_t>(ms, 10);
    timer->StartIn(std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestTimerMs)));
  }

  /// The session's subscription with a monitored item for every scalar it can watch;
  /// false with the reason.
  bool Subscribe(std::string& why) {
    subscription_gone = false;
    UA_CreateSubscriptionRequest sub = UA_CreateSubscriptionRequest_default();
    sub.requestedPublishingInterval = config.publishing_interval_ms;
    // Keep-alives twice within the image's age, so that it holds while the PLC is quiet.
    const int keep_alive =
        std::max(1, config.image_max_age_ms / 2 / std::max(1, config.publishing_interval_ms));
    sub.requestedMaxKeepAliveCount = static_cast<UA_UInt32>(keep_alive);
    sub.requestedLifetimeCount = static_cast<UA_UInt32>(std::max(keep_alive * 3, 30));
    ++stats.requests;
    UA_CreateSubscriptionResponse created = UA_Client_Subscriptions_create(
        client, sub, this, &Impl::OnSubscriptionStatus, &Impl::OnSubscriptionDeleted);
    UA_StatusCode rc = created.responseHeader.serviceResult;
    subscription = created.subscriptionId;
    UA_CreateSubscriptionResponse_clear(&created);
    if (rc != UA_STATUSCODE_GOOD) {
      why = "cannot create the subscription (" + CodeName(rc) + ")";
      return false;
    }

    std::vector<Variable*> items;
    for (Variable* v : scalars) {
      if (v->resolved) items.push_back(v);
    }
    for (size_t first = 0; first < items.size(); first += kNodesPerRead) {
      const size_t n = std::min(kNodesPerRead, items.size() - first);
      std::vector<UA_MonitoredItemCreateRequest> requests(n);
      std::vector<void*> contexts(n);
      std::vector<UA_Client_DataChangeNotificationCallback> callbacks(n, &Impl::OnData);
      std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(n, nullptr);
      for (size_t i = 0; i < n; ++i) {
        requests[i] = UA_MonitoredItemCreateRequest_default(items[first + i]->node);
        requests[i].requestedParameters.samplingInterval = config.sampling_interval_ms;
        contexts[i] = items[first + i];
      }
      UA_CreateMonitoredItemsRequest request;
      UA_CreateMonitoredItemsRequest_init(&request);
      request.subscriptionId = subscription;
      request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
      request.itemsToCreate = requests.data();
      request.itemsToCreateSize = n;
      ++stats.requests;
      UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
          client, request, contexts.data(), callbacks.data(), deletes.data());
      rc = response.responseHeader.serviceResult;
      for (size_t i = 0; rc == UA_STATUSCODE_GOOD && i < response.resultsSize && i < n; ++i) {
        Variable* v = items[first + i];
        // One the server will not watch is read at every call.
        v->monitored = response.results[i].statusCode == UA_STATUSCODE_GOOD;
      }
      UA_CreateMonitoredItemsResponse_clear(&response);
      if (rc != UA_STATUSCODE_GOOD) {
        why = "cannot create the monitored items (" + CodeName(rc) + ")";
        return false;
      }
    }
    return true;
  }

  /// The subscription went silent or ended while the session lives: the old one deleted
  /// (where the server still has it), a new one made and the image read afresh; reads
  /// meanwhile ask the server. A server that does not answer is held as not answering,
  /// and this is tried again once it is heard.
  void Resubscribe() {
    const UA_UInt32 old = subscription;
    subscription = 0;  // its deletion below is no news
    image.Forget(0);
    for (Variable* v : scalars) v->monitored = false;
    ++stats.requests;
    const UA_StatusCode rc = UA_Client_Subscriptions_deleteSingle(client, old);
    if (rc == UA_STATUSCODE_BADTIMEOUT) {
      answering = false;
      not_answering = "no answer within " + std::to_string(config.request_timeout_ms) +
                      " ms to the deletion of its silent subscription";
      subscription = old;
      return;
    }
    if (IsLoss(rc)) {
      Lose(CodeName(rc));
      return;
    }
    std::string why;
    if (!Subscribe(why)) {
      Lose(why);
      return;
    }
    try {
      due.clear();
      for (int b = 0; b < image.blocks(); ++b) due.push_back(b);
      ReadBlocks(due, What{"the image's read after a new subscription"});
    } catch (const RuntimeError&) {
      // Not answering, or the session lost: told by the calls that follow.
      return;
    }
    Tell(LinkEvent::Kind::Resubscribed, "");
  }

  /// The session's namespaces, subscription, monitored items and image; false with
  /// the reason.
  bool SetUp(std::string& why) {
    UA_Variant ns;
    UA_Variant_init(&ns);
    ++stats.requests;
    UA_StatusCode rc = UA_Client_readValueAttribute(
        client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), &ns);
    if (rc != UA_STATUSCODE_GOOD || ns.type != &UA_TYPES[UA_TYPES_STRING]) {
      UA_Variant_clear(&ns);
      why = "cannot read the server's namespaces (" + CodeName(rc) + ")";
      return false;
    }
    std::map<std::string, UA_UInt16> index;
    const auto* uris = static_cast<const UA_String*>(ns.data);
    std::string known;
    for (size_t i = 0; i < ns.arrayLength; ++i) {
      index[Text(uris[i])] = static_cast<UA_UInt16>(i);
      known += (known.empty() ? "" : ", ") + Text(uris[i]);
    }
    UA_Variant_clear(&ns);
    for (Variable& v : variables) {
      auto it = index.find(v.row.namespace_uri);
      UA_NodeId_clear(&v.node);
      v.resolved = false;
      if (it == index.end()) {
        v.unresolved =
            "the server has no namespace '" + v.row.namespace_uri + "' (it has " + known + ")";
        continue;
      }
      const std::string text = "ns=" + std::to_string(it->second) + ";" + v.row.identifier;
      UA_String s = UA_STRING(const_cast<char*>(text.c_str()));
      if (UA_NodeId_parse(&v.node, s) != UA_STATUSCODE_GOOD) {
        v.unresolved = "the node " + v.row.identifier + " cannot be addressed";
        continue;
      }
      v.resolved = true;
    }

    if (!Subscribe(why)) return false;
    try {
      for (int b = 0; b < image.blocks(); ++b)
        ReadBlocks({b}, What{"the session's first read of the image"});
    } catch (const RuntimeError& e) {
      why = e.description();
      return false;
    }
    if (lost) {
      why = lost_reason;
      return false;
    }
    phase = Phase::Ready;
    ++stats.sessions;
    unreachable.clear();
    last_refusal.clear();
    heard_at = Clock::now();
    Tell(LinkEvent::Kind::Connected, "");
    return true;
  }

  // --- The library's callbacks (inside UA_Client_run_iterate) ----------------

  static void OnState(UA_Client* c, UA_SecureChannelState channel, UA_SessionState session,
                      UA_StatusCode status) {
    Impl* i = static_cast<Impl*>(UA_Client_getConfig(c)->clientContext);
    if (i == nullptr || i->client != c) return;
    if (status != UA_STATUSCODE_GOOD) {
      i->Lose(i->Refusal(status));
      return;
    }
    if (session == UA_SESSIONSTATE_ACTIVATED) {
      if (i->phase == Phase::Connecting) i->phase = Phase::Activated;
      return;
    }
    if (i->phase == Phase::Activated || i->phase == Phase::Ready) {
      i->Lose(channel == UA_SECURECHANNELSTATE_CLOSED ? "the connection was closed"
                                                      : "the session was closed");
    }
  }

  static void OnInactive(UA_Client* c, UA_UInt32 id, void*) {
    Impl* i = static_cast<Impl*>(UA_Client_getConfig(c)->clientContext);
    // No publish answer for the subscription in time: the server lost it (a server that
    // no longer knows a subscription answers its publish requests with a fault, which
    // feeds nothing), or it is slow or hung. Advance makes a new one while it answers.
    if (i != nullptr && i->client == c && i->phase == Phase::Ready && id == i->subscription) {
      i->subscription_gone = true;
    }
  }

  /// The server ended the subscription (its lifetime ran out) or the library dropped it
  /// (the server knew it no more): a new one is due, on the same session.
  static void OnSubscriptionStatus(UA_Client* c, UA_UInt32, void* context,
                                   UA_StatusChangeNotification* notification) {
    auto* i = static_cast<Impl*>(context);
    if (i == nullptr || i->client != c || notification == nullptr) return;
    if (notification->status != UA_STATUSCODE_GOOD) i->subscription_gone = true;
  }
  static void OnSubscriptionDeleted(UA_Client* c, UA_UInt32 id, void* context) {
    auto* i = static_cast<Impl*>(context);
    if (i != nullptr && i->client == c && id == i->subscription) i->subscription_gone = true;
  }

  static void OnData(UA_Client*, UA_UInt32, void* sub_context, UA_UInt32, void* context,
                     UA_DataValue* value) {
    auto* i = static_cast<Impl*>(sub_context);
    auto* v = static_cast<Variable*>(context);
    if (i == nullptr || v == nullptr || value == nullptr) return;
    ++i->stats.notifications;
    i->Take(*v, *value, false);
  }

  static UA_StatusCode OpenConnection(UA_ConnectionManager* cm, const UA_KeyValueMap* params,
                                      void* application, void* context,
                                      UA_ConnectionManager_connectionCallback callback) {
    Impl* i = Of(cm);
    if (i == nullptr || i->open_connection == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
    i->client_callback = callback;
    return i->open_connection(cm, params, application, context, &Impl::ConnectionEvent);
  }

  static void ConnectionEvent(UA_ConnectionManager* cm, uintptr_t id, void* application,
                              void** context, UA_ConnectionState state,
                              const UA_KeyValueMap* params, UA_ByteString msg) {
    Impl* i = Of(cm);
    if (i == nullptr) return;
    i->Connection(static_cast<int>(id), state, msg.length > 0);
    if (i->client_callback != nullptr) {
      i->client_callback(cm, id, application, context, state, params, msg);
    }
  }

  static UA_StatusCode Verify(const UA_CertificateVerification* cv,
                              const UA_ByteString* certificate) {
    Impl* i = Of(cv);
    if (i == nullptr || i->verify == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
    // An empty trust list trusts nobody.
    UA_StatusCode rc =
        i->trust_list_empty ? UA_STATUSCODE_BADCERTIFICATEUNTRUSTED : i->verify(cv, certificate);
    if (rc != UA_STATUSCODE_GOOD) {
      i->rejected.assign(reinterpret_cast<const char*>(certificate->data), certificate->length);
      i->rejected_status = rc;
    }
    return rc;
  }

  void Lose(const std::string& why) {
    if (lost) return;
    lost = true;
    lost_reason = why;
  }

  void Connection(int socket, UA_ConnectionState state, bool data) {
    switch (state) {
      case UA_CONNECTIONSTATE_OPENING:
      case UA_CONNECTIONSTATE_ESTABLISHED:
        if (!watch || fd != socket) {
          fd = socket;
          watch = loop.Watch(socket, [this](unsigned) { Pump(); });
        }
        // A connection on its way is writable once it is made.
        watch->SetWantWrite(state == UA_CONNECTIONSTATE_OPENING);
        if (data) Heard();
        break;
      case UA_CONNECTIONSTATE_CLOSING:
      case UA_CONNECTIONSTATE_CLOSED:
        if (socket == fd) {
          watch.reset();
          fd = -1;
        }
        // While connecting the client closes its first connection itself (after it
        // asked for the endpoints); a failed attempt is told by its status.
        if (phase == Phase::Activated || phase == Phase::Ready) Lose("the connection was closed");
        break;
    }
  }

  /// Anything from the server: it answers, and while its subscription is up it has told
  /// every change so far, so the image holds as of now.
  void Heard() {
    heard_at = Clock::now();
    answering = true;
    if (phase != Phase::Ready || subscription_gone) return;
    for (int b = 0; b < image.blocks(); ++b) image.Filled(b, heard_at);
  }

  /// A value the server delivered for scalar `v`, into the image unless it is older than
  /// what the image holds (by the server's clock; a read, `fresh`, is never older).
  void Take(Variable& v, const UA_DataValue& dv, bool fresh) {
    if (v.scalar < 0) return;
    if (dv.hasStatus && dv.status != UA_STATUSCODE_GOOD) {
      v.status = dv.status;
      return;
    }
    if (!dv.hasValue) return;
    if (!fresh && dv.hasServerTimestamp && v.server_time != 0 &&
        dv.serverTimestamp < v.server_time) {
      return;
    }
    try {
      image.Set(v.scalar, Decode(v.row, dv.value));
      v.status = UA_STATUSCODE_GOOD;
      v.server_time = dv.hasServerTimestamp ? dv.serverTimestamp : v.server_time;
    } catch (const RuntimeError&) {
      v.status = UA_STATUSCODE_BADTYPEMISMATCH;  // read afresh, which tells why
    }
  }

  // --- Requests --------------------------------------------------------------

  /// Raises for a service result that is not good: a time-out holds the server as not
  /// answering, a loss ends the session.
  void Check(UA_StatusCode rc, const What& what) {
    if (rc == UA_STATUSCODE_GOOD) return;
    if (rc == UA_STATUSCODE_BADTIMEOUT) {
      answering = false;
      not_answering =
          "no answer within " + std::to_string(config.request_timeout_ms) + " ms to " + what.Text();
      throw RuntimeError(opcuaerr::kTimeOut,
                         "PLC not answering: " + Endpoint() + ": " + not_answering, kSource);
    }
    if (IsLoss(rc) || lost) {
      Lose(CodeName(rc));
      Advance();
      throw RuntimeError(
          opcuaerr::kConnectionLost,
          "PLC connection lost: " + Endpoint() + ": " + CodeName(rc) + " (" + what.Text() + ")",
          kSource);
    }
    throw RuntimeError(opcuaerr::kRefused, "PLC refused " + what.Text() + ": " + CodeName(rc),
                       kSource);
  }

  void RequireNode(const Variable& v) {
    if (!v.resolved) {
      throw RuntimeError(
          opcuaerr::kRefused,
          "PLC variable " + v.row.name + " (" + NodeText(v.row) + "): " + v.unresolved, kSource);
    }
  }

  /// Reads `vars` in one request (several for many); results in their order. Raises
  /// for the service, not for a node's status.
  void ReadNodes(const std::vector<Variable*>& vars, const What& what,
                 const std::function<void(Variable&, const UA_DataValue&)>& each) {
    for (size_t first = 0; first < vars.size(); first += kNodesPerRead) {
      const size_t n = std::min(kNodesPerRead, vars.size() - first);
      std::vector<UA_ReadValueId> ids(n);
      for (size_t i = 0; i < n; ++i) {
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = vars[first + i]->node;
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
      }
      UA_ReadRequest request;
      UA_ReadRequest_init(&request);
      request.nodesToRead = ids.data();
      request.nodesToReadSize = n;
      request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
      ++stats.requests;
      UA_ReadResponse response = UA_Client_Service_read(client, request);
      UA_StatusCode rc = response.responseHeader.serviceResult;
      if (rc == UA_STATUSCODE_GOOD && response.resultsSize != n)
        rc = UA_STATUSCODE_BADUNEXPECTEDERROR;
      if (rc == UA_STATUSCODE_GOOD) {
        Heard();
        for (size_t i = 0; i < n; ++i) each(*vars[first + i], response.results[i]);
      }
      UA_ReadResponse_clear(&response);
      Check(rc, what);
    }
  }

  /// The scalars of `blocks` of the image read afresh, in one request.
  void ReadBlocks(const std::vector<int>& blocks, const What& what) {
    std::vector<Variable*> vars;
    for (int b : blocks) {
      for (int k = image.first(b); k < image.first(b) + image.count(b); ++k) {
        if (scalars[static_cast<size_t>(k)]->resolved)
          vars.push_back(scalars[static_cast<size_t>(k)]);
      }
    }
    const Clock::time_point sent = Clock::now();
    ReadNodes(vars, what, [this](Variable& v, const UA_DataValue& dv) { Take(v, dv, true); });
    for (int b : blocks) image.Filled(b, sent);
  }

  /// The value a node read gave, or raises its status.
  Value Fresh(const Variable& v, const UA_DataValue& dv) {
    if (dv.hasStatus && dv.status != UA_STATUSCODE_GOOD) {
      throw RuntimeError(opcuaerr::kRefused,
                         "PLC refused the read of " + v.row.name + " (" + NodeText(v.row) +
                             "): " + CodeName(dv.status),
                         kSource);
    }
    if (!dv.hasValue) {
      throw RuntimeError(opcuaerr::kBadValue,
                         "PLC variable " + v.row.name + " (" + NodeText(v.row) + "): no value",
                         kSource);
    }
    return Decode(v.row, dv.value);
  }

  /// Variable `number`'s value: a scalar from the image while it answers (never when
  /// `fresh`; `from_image` tells), after a read of the image's stale blocks where it
  /// does not; an array (and a scalar the server refuses) read at once.
  Value ReadValue(int number, bool fresh, bool* from_image) override {
    if (from_image != nullptr) *from_image = false;
    Variable& v = variables[static_cast<size_t>(number)];
    const What what{"the read of", &v.row};
    EnsureSession(what);
    RequireNode(v);
    if (!fresh && v.monitored) {
      const int block = image.block_of(v.scalar);
      bool read = false;
      if (!image.Answers(block, Clock::now())) {
        image.Due(block, Clock::now(), image.blocks(), due);
        ReadBlocks(due, What{"the read of", &v.row, " (with the image)"});
        read = true;
      }
      if (v.status == UA_STATUSCODE_GOOD && !image.value(v.scalar).IsEmpty()) {
        if (!read) ++stats.image_reads;
        if (from_image != nullptr) *from_image = !read;
        return image.value(v.scalar);
      }
    }
    Value out;
    ReadNodes({&v}, what, [&](Variable& var, const UA_DataValue& dv) {
      out = Fresh(var, dv);
      Take(var, dv, true);
    });
    return out;
  }

  Value Read(const std::string& name) { return counted.Read(Find(name), *this); }

  void Write(const std::string& name, const Value& value) {
    const int number = Find(name);
    Variable& v = variables[static_cast<size_t>(number)];
    const NodeRow& row = v.row;
    counted.Writing(number);
    UA_Variant variant;
    Encode(row, value, variant);
    struct Owned {
      UA_Variant& v;
      ~Owned() { UA_Variant_clear(&v); }
    } owned{variant};
    const What what{"the write of", &row};
    EnsureSession(what);
    RequireNode(v);
    UA_WriteValue wv;
    UA_WriteValue_init(&wv);
    wv.nodeId = v.node;
    wv.attributeId = UA_ATTRIBUTEID_VALUE;
    wv.value.value = variant;
    wv.value.hasValue = true;
    std::string range;
    const size_t n = UA_Variant_isScalar(&variant) ? 1 : variant.arrayLength;
    if (row.count > 1 && static_cast<int>(n) < row.count) {
      range = n == 1 ? "0" : "0:" + std::to_string(n - 1);
      wv.indexRange = UA_STRING(const_cast<char*>(range.c_str()));
    }
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = &wv;
    request.nodesToWriteSize = 1;
    ++stats.requests;
    UA_WriteResponse response = UA_Client_Service_write(client, request);
    UA_StatusCode rc = response.responseHeader.serviceResult;
    UA_StatusCode node = UA_STATUSCODE_GOOD;
    if (rc == UA_STATUSCODE_GOOD) {
      node = response.resultsSize == 1 ? response.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    const UA_DateTime when = response.responseHeader.timestamp;
    UA_WriteResponse_clear(&response);
    if (rc != UA_STATUSCODE_GOOD) {
      // The PLC may or may not hold the value now.
      if (v.scalar >= 0) image.Drop(image.block_of(v.scalar));
      Check(rc, what);
    }
    Heard();
    if (node != UA_STATUSCODE_GOOD) {
      throw RuntimeError(opcuaerr::kRefused, "PLC refused " + what.Text() + ": " + CodeName(node),
                         kSource);
    }
    if (v.scalar >= 0) {
      image.Set(v.scalar, Decode(row, variant));
      v.status = UA_STATUSCODE_GOOD;
      v.server_time = when;
    }
  }
};

OpcUaLink::OpcUaLink(OpcUaConfig config, EventLoop& loop)
    : impl_(std::make_unique<Impl>(std::move(config), loop)) {
  impl_->on_event = [this](const LinkEvent& e) {
    if (on_event) on_event(e);
  };
}

OpcUaLink::~OpcUaLink() = default;

Value OpcUaLink::Read(const std::string& name) { return impl_->Read(name); }

void OpcUaLink::Write(const std::string& name, const Value& value) {
  try {
    impl_->Write(name, value);
  } catch (const RuntimeError& e) {
    if (on_write) on_write(name, value, e.description());
    throw;
  }
  if (on_write) on_write(name, value, "");
}

bool OpcUaLink::Beat() {
  Impl& i = *impl_;
  if (i.config.heartbeat.empty()) return false;
  const std::string& name = i.config.heartbeat;
  ++i.beat;
  auto v = i.numbers.find(name);
  const bool signed16 = v != i.numbers.end() &&
                        i.variables[static_cast<size_t>(v->second)].row.type == NodeType::Int16;
  Value value = signed16 ? Value::Int16(static_cast<int16_t>(i.beat)) : Value::Int32(i.beat);
  std::string failure;
  // A counted array's read may follow its counter's: the heartbeat comes between them
  // from the host's loop, and is none of their business.
  const plc::CountedArrays::Turn turn = i.counted.turn();
  try {
    i.Write(name, value);
    ++i.stats.beats;
  } catch (const RuntimeError& e) {
    failure = e.description();
  }
  i.counted.Resume(turn);
  if (on_write) on_write(name, value, failure);
  return failure.empty();
}

bool OpcUaLink::up() const { return impl_->phase == Impl::Phase::Ready && impl_->answering; }

OpcUaLink::Stats OpcUaLink::stats() const {
  Stats s = impl_->stats;
  s.counted_rereads = impl_->counted.rereads();
  return s;
}

const OpcUaConfig& OpcUaLink::config() const { return impl_->config; }

namespace {

class OpcUaPlc : public PlcVariables {
 public:
  explicit OpcUaPlc(std::shared_ptr<OpcUaLink> link) : link_(std::move(link)) {}
  Value ReadVariable(const std::string& name) override { return link_->Read(name); }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    link_->Write(name, value);
    return 0;
  }

 private:
  std::shared_ptr<OpcUaLink> link_;
};

}  // namespace

std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<OpcUaLink> link) {
  return [link]() -> std::unique_ptr<PlcVariables> { return std::make_unique<OpcUaPlc>(link); };
}

}  // namespace vk::opcua
