// The launcher's local inference engine: one GGUF model served as a
// chat-completions endpoint on loopback, for one launcher at a time.
//
//   node host.mjs --model FILE [--modules DIR] [--port N]
//
// It listens on 127.0.0.1 (port 0: any free one), then prints one JSON line
// on standard output: {"port":N} once the model is loaded, or {"error":...}
// when it cannot be, and exits. Requests must carry "Authorization: Bearer"
// with KIVO_ENGINE_TOKEN when that is set. It ends when its standard input
// closes (when it is a pipe), so it never outlives the launcher that
// started it.
//
// Options from the environment (benchmarks and tests):
//   KIVO_ENGINE_THREADS      CPU threads (default 2: small models gain
//                            nothing from more, and a busy machine loses)
//   KIVO_ENGINE_CONTEXT      context size in tokens (default 2048)
//   KIVO_ENGINE_TEMPERATURE  default temperature (0: greedy)
//   KIVO_ENGINE_IGNORE_EOS   1: generate up to max_tokens every time
//   KIVO_ENGINE_TOOL_CHOICE  "required": a request that offers tools and has
//                            no tool result yet must call one
//   KIVO_ENGINE_LOG          file that gets one JSON line per request
//                            received, with its messages (never set by the
//                            launcher: prompts are the user's)
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const modelPath = arg("--model", "");
const modulesDir = arg("--modules", path.join(here, "node_modules"));
const port = Number(arg("--port", "0"));
const token = process.env.KIVO_ENGINE_TOKEN || "";
const threads = Number(process.env.KIVO_ENGINE_THREADS || 2);
const contextSize = Number(process.env.KIVO_ENGINE_CONTEXT || 2048);
const defaultTemperature = process.env.KIVO_ENGINE_TEMPERATURE;
const ignoreEos = process.env.KIVO_ENGINE_IGNORE_EOS === "1";
const forcedToolChoice = process.env.KIVO_ENGINE_TOOL_CHOICE || "";
const logFile = process.env.KIVO_ENGINE_LOG || "";

function announce(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function fail(message) {
  announce({ error: message });
  process.exit(1);
}

// Started by a launcher, standard input is a pipe from it; run by hand,
// it may be anything, and only a pipe's end means anything.
let piped = false;
try { piped = fs.fstatSync(0).isFIFO(); } catch { /* no standard input */ }
if (piped) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("error", () => process.exit(0));
  process.stdin.resume();
}

if (!modelPath) fail("no model file given");
if (!fs.existsSync(modelPath)) fail("no model file at " + modelPath);

// The engine's own reader takes a damaged header on trust and can spin on
// it, so the header is looked at first.
function headerProblem(file) {
  const b = Buffer.alloc(24);
  let n = 0;
  try {
    const fd = fs.openSync(file, "r");
    n = fs.readSync(fd, b, 0, 24, 0);
    fs.closeSync(fd);
  } catch (e) {
    return "it cannot be read (" + (e.code || "error") + ")";
  }
  if (n < 24 || b.toString("latin1", 0, 4) !== "GGUF") return "it is not a GGUF file";
  const version = b.readUInt32LE(4);
  if (version !== 2 && version !== 3) return "its GGUF version " + version + " is not known";
  const tensors = b.readBigUInt64LE(8), keys = b.readBigUInt64LE(16);
  if (tensors > 1000000n || keys > 1000000n) return "its GGUF header is damaged";
  return "";
}
const problem = headerProblem(modelPath);
if (problem) fail("the model at " + modelPath + " cannot be loaded: " + problem);

let engine;
try {
  engine = await import(pathToFileURL(path.join(modulesDir, "node-llama-cpp", "dist", "index.js")).href);
} catch (e) {
  fail("the inference engine is not installed (" + (e && e.code ? e.code : "import failed") + ")");
}
const { getLlama, LlamaChat, TokenBias } = engine;

let llama, model, context;
try {
  llama = await getLlama({ gpu: false, build: "never", progressLogs: false, logLevel: "error" });
  model = await llama.loadModel({ modelPath });
  context = await model.createContext({ contextSize: Math.min(contextSize, model.trainContextSize), threads });
} catch (e) {
  fail("the model at " + modelPath + " cannot be loaded: " + oneLine(e && e.message ? e.message : String(e)));
}
const sequence = context.getSequence();
const modelName = path.basename(modelPath);

function oneLine(s) {
  return String(s).replace(/\s+/g, " ").slice(0, 300);
}

// Requests run one at a time on the one context sequence.
let chain = Promise.resolve();
function serially(fn) {
  const run = chain.then(fn, fn);
  chain = run.catch(() => {});
  return run;
}

let nextId = 1;

// An OpenAI tool list as the engine's function table, in the given order.
function functionsOf(tools) {
  const out = {};
  for (const t of Array.isArray(tools) ? tools : []) {
    const f = t && t.type === "function" && t.function;
    if (!f || typeof f.name !== "string") continue;
    out[f.name] = { description: f.description || f.name, params: f.parameters || { type: "object", properties: {} } };
  }
  return out;
}

// OpenAI messages as the engine's chat history: tool results join the
// assistant turn whose call they answer.
function historyOf(messages) {
  const history = [];
  const calls = new Map();
  for (const m of messages) {
    if (!m || typeof m !== "object") throw new Error("a message is not an object");
    const text = typeof m.content === "string" ? m.content : "";
    if (m.role === "system") history.push({ type: "system", text });
    else if (m.role === "user") history.push({ type: "user", text });
    else if (m.role === "assistant") {
      const response = [];
      if (text) response.push(text);
      for (const c of Array.isArray(m.tool_calls) ? m.tool_calls : []) {
        let params;
        try { params = JSON.parse(c.function.arguments || "{}"); } catch { params = {}; }
        const item = { type: "functionCall", name: c.function.name, params, result: "" };
        calls.set(c.id, item);
        response.push(item);
      }
      history.push({ type: "model", response });
    } else if (m.role === "tool") {
      const item = calls.get(m.tool_call_id);
      if (item) item.result = text;
    } else {
      throw new Error("unknown message role");
    }
  }
  history.push({ type: "model", response: [] });
  return history;
}

// A grammar that only lets the model write a call of one of the tools:
// {"name":"<tool>","arguments":{...every parameter, in order...}}.
function gbnfString(s) {
  return '"' + s.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}
function callGrammar(functions) {
  const valueRule = { integer: "int", number: "num", boolean: "bool", string: "str" };
  const alts = [];
  const rules = [];
  Object.entries(functions).forEach(([name, f], i) => {
    const props = Object.entries((f.params && f.params.properties) || {});
    const parts = ['"{\\"name\\":"', gbnfString(JSON.stringify(name)), '",\\"arguments\\":{"'];
    props.forEach(([p, spec], j) => {
      parts.push(gbnfString((j ? "," : "") + JSON.stringify(p) + ":"));
      parts.push(valueRule[spec && spec.type] || "str");
    });
    parts.push('"}}"');
    rules.push("call" + i + " ::= " + parts.join(" "));
    alts.push("call" + i);
  });
  return [
    "root ::= " + alts.join(" | "),
    ...rules,
    'int ::= "0" | "-"? [1-9] [0-9]{0,5}',
    'num ::= int ("." [0-9]{1,3})?',
    'bool ::= "true" | "false"',
    'str ::= "\\"" [a-zA-Z0-9 ]{0,16} "\\""',
  ].join("\n");
}

async function complete(body) {
  const messages = Array.isArray(body.messages) ? body.messages : null;
  if (!messages) return [400, { error: { message: "messages must be an array", type: "invalid_request_error" } }];
  let history;
  try { history = historyOf(messages); } catch (e) {
    return [400, { error: { message: e.message, type: "invalid_request_error" } }];
  }
  const functions = functionsOf(body.tools);
  const hasTools = Object.keys(functions).length > 0;
  const answered = messages.some((m) => m && m.role === "tool");
  let choice = body.tool_choice;
  if (forcedToolChoice === "required" && hasTools && !answered) choice = "required";
  const maxTokens = Number.isInteger(body.max_tokens) && body.max_tokens > 0 ? body.max_tokens : 256;
  const temperature = typeof body.temperature === "number" ? body.temperature
    : defaultTemperature !== undefined ? Number(defaultTemperature) : undefined;
  const options = { maxTokens };
  if (temperature !== undefined) options.temperature = temperature;
  if (ignoreEos || body.ignore_eos === true) {
    const bias = new TokenBias(model.tokenizer);
    for (const t of [model.tokens.eos, model.tokens.eot]) if (t != null) bias.set(t, "never");
    options.tokenBias = bias;
  }

  const chat = new LlamaChat({ contextSequence: sequence, autoDisposeSequence: false });
  try {
    const id = "chatcmpl-" + nextId++;
    const message = { role: "assistant", content: null };
    let finish = "stop";
    let result;
    if (hasTools && choice === "required") {
      options.grammar = await llama.createGrammar({ grammar: callGrammar(functions) });
      result = await chat.generateResponse(history, options);
      let call;
      try { call = JSON.parse(result.response); } catch { call = null; }
      if (!call) {
        // Cut off by the token limit before the call was whole.
        message.content = result.response;
        finish = "length";
      } else {
        message.tool_calls = [{ id: "call_" + nextId++, type: "function",
          function: { name: call.name, arguments: JSON.stringify(call.arguments) } }];
        finish = "tool_calls";
      }
    } else {
      if (hasTools && choice !== "none") options.functions = functions;
      result = await chat.generateResponse(history, options);
      message.content = result.response;
      if (result.functionCalls && result.functionCalls.length) {
        message.tool_calls = result.functionCalls.map((c) => ({ id: "call_" + nextId++, type: "function",
          function: { name: c.functionName, arguments: JSON.stringify(c.params ?? {}) } }));
        finish = "tool_calls";
      } else if (result.metadata && result.metadata.stopReason === "maxTokens") {
        finish = "length";
      }
    }
    return [200, {
      id, object: "chat.completion", created: Math.floor(Date.now() / 1000), model: modelName,
      choices: [{ index: 0, message, finish_reason: finish }],
    }];
  } finally {
    chat.dispose({ disposeSequence: false });
  }
}

function send(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  if (token && req.headers.authorization !== "Bearer " + token) {
    send(res, 401, { error: { message: "unauthorized", type: "invalid_request_error" } });
    req.resume();
    return;
  }
  if (req.method === "GET" && (req.url === "/v1/models" || req.url === "/health")) {
    send(res, 200, { object: "list", data: [{ id: modelName, object: "model", owned_by: "local" }] });
    req.resume();
    return;
  }
  if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
    send(res, 404, { error: { message: "not found", type: "invalid_request_error" } });
    req.resume();
    return;
  }
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    let body;
    try { body = JSON.parse(Buffer.concat(chunks).toString("utf8")); } catch {
      send(res, 400, { error: { message: "the body is not JSON", type: "invalid_request_error" } });
      return;
    }
    if (logFile) fs.appendFileSync(logFile, JSON.stringify({ messages: body.messages, tools: body.tools }) + "\n");
    serially(() => complete(body)).then(([status, obj]) => send(res, status, obj),
      (e) => send(res, 500, { error: { message: oneLine(e && e.message ? e.message : e), type: "server_error" } }));
  });
});
server.listen(port, "127.0.0.1", () => announce({ port: server.address().port }));
