// The model layer on Linux: a local inference engine spoken to over HTTP on
// loopback. By default it is our own engine host, started on demand with
// the model file and ended with the launcher; it can also be a server the
// user runs, named by a loopback URL.
#pragma once

#include <chrono>
#include <string>

#include "core/settings.h"

namespace kivo {

struct AiSettings {
  std::string model;       // the model file (GGUF); empty: none set
  std::string engine;      // a loopback URL, or the engine host's folder
  int max_tokens = 512;    // per answer of the engine
  bool engine_rejected = false;  // a URL that is not on this machine was given
};

inline constexpr int kAiDefaultMaxTokens = 512;

// KIVOJS_AI_MODEL / KivojsAiModel, KIVOJS_AI_ENGINE / KivojsAiEngine,
// KIVOJS_AI_MAX_TOKENS / KivojsAiMaxTokens; the environment first. The
// engine defaults to <exe_dir>/llm-engine. A URL that is not loopback is
// refused here, before anything could connect to it.
AiSettings read_ai_settings(const EnvLookup& env, const InfoDict& info, const std::string& exe_dir);

// Start-up: takes the settings and fills g_ai_model with the entry points
// below.
void ai_engine_install(const AiSettings& s);

// How long each request may take: connecting, loading the model, one answer.
inline constexpr std::chrono::seconds kEngineConnectTimeout{2};
inline constexpr std::chrono::seconds kEngineLoadTimeout{120};
inline constexpr std::chrono::seconds kEngineAnswerTimeout{600};

}  // namespace kivo

extern "C" {
int kivo_ai_available();
char* kivo_ai_generate(const char* prompt, const char* instructions, char** error);
char* kivo_ai_generate_tools(const char* prompt, const char* instructions, const char* tools,
                             char* (*cb)(const char* name, const char* arguments), char** error);
}
