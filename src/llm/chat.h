// One generation as a conversation with a chat-completions engine: the
// request bodies, the engine's answers and the rounds of tool calls
// between them. No transport here; the caller gives one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The backend's tools JSON ([{name, description, parameters}]) as the
// engine's function list: a JSON array text, or empty when there is no
// usable tool (not JSON, not an array, [] or no object with a string name).
// Parameters keep their given order; each is required; "type" words map
// to JSON Schema types as type_word_schema says.
std::string tools_json(std::string_view backend_tools);

// "number", "float", "double" give "number"; "integer", "int" give
// "integer"; "boolean", "bool" give "boolean"; anything else "string".
std::string_view type_word_schema(std::string_view word);

// A tool call the engine asked for.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // a JSON object's text
};

struct EngineReply {
  enum Kind { Text, Calls, Error } kind = Error;
  std::string text;              // Text
  std::vector<ToolCall> calls;   // Calls
  std::string error;             // Error: what went wrong, for the backend
};

// The engine's answer to a chat-completions request, from its HTTP status
// and body.
EngineReply parse_engine_reply(long status, std::string_view body);

// One chat message as JSON.
std::string system_message_json(std::string_view text);
std::string user_message_json(std::string_view text);
std::string assistant_calls_json(const std::vector<ToolCall>& calls);
std::string tool_message_json(std::string_view call_id, std::string_view content);

// The request body. `tools` is tools_json's text; empty sends none.
std::string chat_request_json(std::string_view model, const std::vector<std::string>& messages,
                              std::string_view tools, int max_tokens);

// Whether a URL names a server on this machine: http or https, and the
// host exactly localhost, 127.d.d.d (four decimal parts) or [::1], with no
// user part; an optional port and nothing but "/" after it. `base` gets the
// URL without a trailing slash.
bool loopback_url(std::string_view url, std::string* base = nullptr);

struct HttpResult {
  long status = 0;        // 0: no HTTP answer at all
  std::string body;
  std::string error;      // the transport's failure, when status is 0
};

struct ChatSetup {
  std::string model;        // the name the engine knows the model by
  int max_tokens = 512;
  int max_tool_rounds = 8;  // then the tools are withheld for one last answer
};

struct ChatOutcome {
  bool ok = false;
  std::string text;   // ok
  std::string error;  // !ok
};

using ChatPost = std::function<HttpResult(const std::string& body)>;
// Runs one tool call and gives its result text; the calls of one turn run
// at the same time, each on its own thread.
using ChatTool = std::function<std::string(const std::string& name, const std::string& arguments)>;

// Asks until the engine answers with text: the instructions as a system
// message, the prompt as the user's, each round of tool calls answered
// with tool messages.
ChatOutcome run_chat(const ChatPost& post, const ChatSetup& setup, std::string_view prompt,
                     const char* instructions, std::string_view tools, const ChatTool& tool);

}  // namespace kivo
