'use strict';
// The on-device language model, through the launcher: app.ai.available()
// and app.ai.generate(prompt, { instructions, tools }). Tools are the
// backend's own functions; the model calls them through "AITOOL " lines,
// answered here with "AITOOLRESULT ".
const { wireEscape, wireUnescape } = require('./wire');

// The launcher answers every request, however long the model takes (each
// of its own steps has a deadline); kvx waits at least that long.
const AVAILABLE_WAIT_MS = 5 * 60 * 1000;
const GENERATE_WAIT_MS = 60 * 60 * 1000;
// The launcher gives a tool call this long, then tells the model it timed
// out and drops a later answer.
const TOOL_WAIT_MS = 20000;

// The tools JSON the launcher reads: [{ name, description, parameters }],
// parameters as { name: "integer" | { type, description } }.
function toolsSpec(tools) {
  return tools.map((t) => {
    const spec = { name: t.name };
    if (typeof t.description === 'string') spec.description = t.description;
    if (t.parameters && typeof t.parameters === 'object') spec.parameters = t.parameters;
    return spec;
  });
}

function checkTools(tools) {
  if (tools === undefined || tools === null) return [];
  if (!Array.isArray(tools)) throw new TypeError('ai.generate: "tools" must be an array');
  for (const t of tools) {
    if (!t || typeof t.name !== 'string' || !t.name) throw new TypeError('ai.generate: every tool needs a "name"');
    if (typeof t.run !== 'function') throw new TypeError(`ai.generate: tool "${t.name}" needs a "run" function`);
  }
  return tools;
}

// A tool's answer as the text the model reads.
function resultText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined) return '';
  try { return JSON.stringify(value); } catch { return String(value); }
}

class Ai {
  constructor(app) {
    this.app = app;
    // The tools of the generations under way, newest last: the launcher
    // names only the tool, so a call goes to the newest generation that
    // has a tool of that name.
    this.active = [];
  }

  // "available", "unavailable" or "unsupported".
  async available() {
    const r = await this.app.request((q) => `AI available ${q}`, { timeout: AVAILABLE_WAIT_MS });
    return r && typeof r.status === 'string' ? r.status : 'unsupported';
  }

  // The model's text; rejects with the launcher's reason.
  async generate(prompt, opts = {}) {
    const tools = checkTools(opts.tools);
    const instructions = typeof opts.instructions === 'string' ? opts.instructions : '';
    const fields = [wireEscape(String(prompt ?? '')), wireEscape(instructions)];
    if (tools.length) fields.push(wireEscape(JSON.stringify(toolsSpec(tools))));
    const entry = { tools: new Map(tools.map((t) => [t.name, t])) };
    if (tools.length) this.active.push(entry);
    try {
      const r = await this.app.request((q) => `AI generate ${q} ${fields.join('\t')}`, { timeout: GENERATE_WAIT_MS });
      if (r && r.ok === true && typeof r.text === 'string') return r.text;
      throw Object.assign(new Error((r && r.error) || 'generation failed'), { code: 'failed' });
    } finally {
      const i = this.active.indexOf(entry);
      if (i >= 0) this.active.splice(i, 1);
    }
  }

  // "AITOOL " id " " name TAB arguments.
  async onToolLine(rest) {
    const sp = rest.indexOf(' ');
    if (sp < 0) return;
    const id = rest.slice(0, sp);
    const tab = rest.indexOf('\t', sp + 1);
    const name = wireUnescape(tab < 0 ? rest.slice(sp + 1) : rest.slice(sp + 1, tab));
    const argsText = tab < 0 ? '{}' : wireUnescape(rest.slice(tab + 1));
    let tool = null;
    for (let i = this.active.length - 1; i >= 0 && !tool; i--) tool = this.active[i].tools.get(name) || null;
    let text;
    if (!tool) {
      text = JSON.stringify({ error: `no tool named ${name}` });
    } else {
      let args;
      try { args = JSON.parse(argsText); } catch { args = argsText; }
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(late), TOOL_WAIT_MS); });
      try {
        const v = await Promise.race([Promise.resolve().then(() => tool.run(args)), late]);
        // Past the launcher's wait nobody listens for it any more.
        if (v === late) {
          this.app.log(`ai tool "${name}" took longer than ${TOOL_WAIT_MS / 1000} s; the model was told it timed out`);
          return;
        }
        text = resultText(v);
      } catch (e) {
        text = JSON.stringify({ error: (e && e.message) || String(e) });
      } finally {
        clearTimeout(timer);
      }
    }
    this.app.send(`AITOOLRESULT ${id} ${wireEscape(text)}`);
  }
}

module.exports = { Ai, toolsSpec, resultText, TOOL_WAIT_MS };
