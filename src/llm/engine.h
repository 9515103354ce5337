// The model layer on Linux: a local inference engine spoken to over HTTP on
// loopback. By default it is our own engine host, started on demand with
// the model file and ended with the launcher; it can also be a server the
// user runs, named by a loopback URL.
#pragma once

#include <chrono>
#include <string>

#include "llm/ai.h"

namespace kivo {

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
