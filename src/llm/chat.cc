/*
 * Speaks the chat completion format with an engine, without doing any network work itself.
 * run_chat builds a request from the message list, hands it to the given post function and lets
 * parse_engine_reply sort the answer into text, tool calls or an error. Calls are run and appended
 * to the list with their results, and the longer list is posted again until text or an error ends
 * the loop. tools_json prepares the tool list for such requests, and loopback_url decides by text
 * alone whether an address stays on this machine.
 */
#include "llm/chat.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "core/wire.h"

namespace kivo {

using json = nlohmann::ordered_json;

// Matches whole lower-case words; any other word, "array" included, becomes "string".
std::string_view type_word_schema(std::string_view w) {
  if (w == "number" || w == "float" || w == "double") return "number";
  if (w == "integer" || w == "int") return "integer";
  if (w == "boolean" || w == "bool") return "boolean";
  return "string";
}

// Turns {"name":"add","parameters":{"a":"int"}} into a function tool whose property "a" has type
// "integer" and description "a". Entries without a string name are skipped. Bad JSON or no usable
// entry gives an empty string, which chat_request_json takes as no tools.
std::string tools_json(std::string_view backend_tools) {
  // ordered_json: the parameters keep the order the backend wrote them in.
  json root = json::parse(backend_tools, nullptr, false);
  // With exceptions turned off, a parse failure shows up as a discarded value.
  if (root.is_discarded() || !root.is_array()) return "";
  std::string out;
  for (const json& t : root) {
    if (!t.is_object()) continue;
    auto name = t.find("name");
    if (name == t.end() || !name->is_string()) continue;
    const std::string tool = name->get<std::string>();
    auto d = t.find("description");
    const std::string description = d != t.end() && d->is_string() ? d->get<std::string>() : tool;
    std::string props, required;
    if (auto p = t.find("parameters"); p != t.end() && p->is_object()) {
      for (const auto& [pname, value] : p->items()) {
        // A bare value is the parameter's type word.
        const json spec = value.is_object() ? value : json{{"type", value}};
        auto ty = spec.find("type");
        const std::string word = ty != spec.end() && ty->is_string() ? ty->get<std::string>() : "string";
        auto pd = spec.find("description");
        const std::string pdesc = pd != spec.end() && pd->is_string() ? pd->get<std::string>() : pname;
        if (!props.empty()) props += ',';
        json_escape_append(props, pname);
        props += R"(:{"type":")";
        props += type_word_schema(word);
        props += R"(","description":)";
        json_escape_append(props, pdesc);
        props += '}';
        // Every parameter is listed as required; the backend's format has no say in it here.
        if (!required.empty()) required += ',';
        json_escape_append(required, pname);
      }
    }
    out += out.empty() ? "[" : ",";
    out += R"({"type":"function","function":{"name":)";
    json_escape_append(out, tool);
    out += R"(,"description":)";
    json_escape_append(out, description);
    out += R"(,"parameters":{"type":"object","title":)";
    json_escape_append(out, tool + "Args");
    out += R"(,"properties":{)" + props + R"(},"required":[)" + required + "]}}}";
  }
  if (!out.empty()) out += ']';
  return out;
}

namespace {

// An empty result means no error to report. An "error" member that is neither a string nor an
// object with a string message gives "unknown error", and null counts among those.
std::string error_message_of(const json& body) {
  auto e = body.find("error");
  if (e == body.end()) return "";
  if (e->is_string()) return e->get<std::string>();
  if (e->is_object()) {
    auto m = e->find("message");
    if (m != e->end() && m->is_string()) return m->get<std::string>();
  }
  return "unknown error";
}

}  // namespace

// The failure paths set only the error text and leave kind as constructed, so run_chat depends on
// a new EngineReply starting as Error.
EngineReply parse_engine_reply(long status, std::string_view body) {
  EngineReply r;
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    r.error = status == 200 ? "the engine's answer is not JSON"
                            : "the engine answered HTTP " + std::to_string(status);
    return r;
  }
  // Looked at before the status, so that an HTTP 500 with a message in its body reports the
  // message and not just the number.
  if (std::string m = error_message_of(root); !m.empty()) {
    r.error = "the engine failed: " + m;
    return r;
  }
  if (status != 200) {
    r.error = "the engine answered HTTP " + std::to_string(status);
    return r;
  }
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    r.error = "the engine's answer has no choice";
    return r;
  }
  auto msg = (*choices)[0].find("message");
  if (msg == (*choices)[0].end() || !msg->is_object()) {
    r.error = "the engine's answer has no message";
    return r;
  }
  // Calls take precedence over any content beside them; an empty array falls through to the text.
  if (auto calls = msg->find("tool_calls"); calls != msg->end() && calls->is_array() && !calls->empty()) {
    for (const json& c : *calls) {
      // For a non-object, f becomes c.end() and the next test rejects it before f is read.
      auto f = c.is_object() ? c.find("function") : c.end();
      if (f == c.end() || !f->is_object()) {
        r.error = "the engine's tool call has no function";
        return r;
      }
      ToolCall call;
      if (auto id = c.find("id"); id != c.end() && id->is_string()) call.id = id->get<std::string>();
      // The result message must name its call, so a missing id is made from the position: the
      // second call becomes "call_2".
      if (call.id.empty()) call.id = "call_" + std::to_string(r.calls.size() + 1);
      if (auto n = f->find("name"); n != f->end() && n->is_string()) call.name = n->get<std::string>();
      // Whatever form the engine used, the arguments end up as JSON text: an object is dumped, a
      // string is taken unparsed, and none at all becomes "{}".
      auto a = f->find("arguments");
      if (a == f->end() || a->is_null()) call.arguments = "{}";
      else if (a->is_string()) call.arguments = a->get<std::string>();
      else call.arguments = a->dump();
      r.calls.push_back(std::move(call));
    }
    r.kind = EngineReply::Calls;
    return r;
  }
  auto content = msg->find("content");
  if (content != msg->end() && content->is_string()) {
    r.kind = EngineReply::Text;
    r.text = content->get<std::string>();
    return r;
  }
  r.error = "the engine's answer has no text";
  return r;
}

std::string system_message_json(std::string_view text) {
  return R"({"role":"system","content":)" + json_escape(text) + "}";
}

std::string user_message_json(std::string_view text) {
  return R"({"role":"user","content":)" + json_escape(text) + "}";
}

// Repeats the model's calls as its own turn in the conversation. The arguments are escaped once
// more because the format carries them as a string: {"a":1} goes out as "{\"a\":1}".
std::string assistant_calls_json(const std::vector<ToolCall>& calls) {
  std::string out = R"({"role":"assistant","content":null,"tool_calls":[)";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ',';
    out += R"({"id":)" + json_escape(calls[i].id) + R"(,"type":"function","function":{"name":)" +
           json_escape(calls[i].name) + R"(,"arguments":)" + json_escape(calls[i].arguments) + "}}";
  }
  return out + "]}";
}

std::string tool_message_json(std::string_view call_id, std::string_view content) {
  return R"({"role":"tool","tool_call_id":)" + json_escape(call_id) + R"(,"content":)" +
         json_escape(content) + "}";
}

// Messages and tools are pasted in unescaped, so they must already be valid JSON; only the model
// name is escaped here.
std::string chat_request_json(std::string_view model, const std::vector<std::string>& messages,
                              std::string_view tools, int max_tokens) {
  std::string out = R"({"model":)" + json_escape(model) + R"(,"messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += messages[i];
  }
  out += "],\"max_tokens\":" + std::to_string(max_tokens);
  if (!tools.empty()) out += ",\"tools\":" + std::string(tools);
  return out + "}";
}

namespace {

bool all_digits(std::string_view s) {
  // Rejecting empty text makes "127..1" fail, and a colon with no port after it.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool loopback_v4(std::string_view host) {
  int parts = 0;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // No leading zeros: some resolvers read them as octal.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    // At most three digits get this far, so stoi cannot overflow.
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host = host.substr(dot + 1);
  }
  // "127.1" passes each test above but has only two parts. Some resolvers accept such short forms;
  // this check does not.
  return parts == 4;
}

}  // namespace

// On success `base` receives the scheme, host and port without a final slash, ready for a path to
// be appended; on failure it is untouched. No name is looked up, and the comparison is
// case-sensitive.
bool loopback_url(std::string_view url, std::string* base) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") rest = url.substr(7);
  else if (url.substr(0, 8) == "https://") rest = url.substr(8);
  else return false;
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (!tail.empty() && tail != "/") return false;
  // What precedes an "@" is user information and the real host follows it, so such a URL is
  // refused outright.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  // An IPv6 address contains colons itself, so the port is sought only after the closing bracket.
  // The host keeps its brackets for the comparison with "[::1]".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  // The length test comes first and keeps stoi within range for any run of digits.
  if (!port.empty() && (port.size() > 5 || std::stoi(std::string(port)) == 0 ||
                        std::stoi(std::string(port)) > 65535))
    return false;
  if (host != "localhost" && host != "[::1]" && !loopback_v4(host)) return false;
  if (base) *base = std::string(url.substr(0, url.size() - tail.size()));
  return true;
}

// `post` runs on the calling thread, but `tool` runs on several threads at once when one reply
// holds several calls, so it must allow that. It must not throw either: an exception leaving a
// thread ends the process.
ChatOutcome run_chat(const ChatPost& post, const ChatSetup& setup, std::string_view prompt,
                     const char* instructions, std::string_view tools, const ChatTool& tool) {
  std::vector<std::string> messages;
  if (instructions) messages.push_back(system_message_json(instructions));
  messages.push_back(user_message_json(prompt));
  // With max_tool_rounds at 2, rounds 0 and 1 offer tools and round 2 does not, so there are at
  // most three posts.
  for (int round = 0;; ++round) {
    // Past the bound the model gets no tools, so it has to answer in text.
    const bool offer = round < setup.max_tool_rounds;
    const HttpResult res =
        post(chat_request_json(setup.model, messages, offer ? tools : "", setup.max_tokens));
    // Status 0 stands for no HTTP answer at all; other statuses go to the parser, which may find a
    // message in the body.
    if (res.status == 0) return {false, "", res.error.empty() ? "the engine did not answer" : res.error};
    EngineReply reply = parse_engine_reply(res.status, res.body);
    switch (reply.kind) {
      case EngineReply::Text: return {true, std::move(reply.text), ""};
      case EngineReply::Error: return {false, "", std::move(reply.error)};
      case EngineReply::Calls: break;
    }
    if (!offer || tools.empty()) return {false, "", "the model called a tool it was not offered"};
    // Sized before the threads start, so each writes its own slot without a lock and the results
    // keep the order of the calls, whichever finishes first.
    std::vector<std::string> results(reply.calls.size());
    std::vector<std::thread> threads;
    threads.reserve(reply.calls.size());
    for (size_t i = 0; i < reply.calls.size(); ++i)
      threads.emplace_back([&, i] { results[i] = tool(reply.calls[i].name, reply.calls[i].arguments); });
    // The threads hold references to reply and results, so all must end before either is used
    // further or destroyed.
    for (auto& t : threads) t.join();
    // The calls go in before their results, since each tool message refers back to an id in this
    // one.
    messages.push_back(assistant_calls_json(reply.calls));
    for (size_t i = 0; i < reply.calls.size(); ++i)
      messages.push_back(tool_message_json(reply.calls[i].id, results[i]));
  }
}

}  // namespace kivo
