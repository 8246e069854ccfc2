// Loopback stand-ins for the three model APIs. Each answers the first turn of a conversation with
// one shell tool call (the command given at start) and every later turn, once a tool result is in
// the conversation, with a short text. Side requests (titles, token counts, routing) get plain
// answers. Every request is recorded so a failing run can show what the agent asked for.

import http from 'node:http';

function sse(res, events) {
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive'});
  for (const [name, data] of events) {
    if (name) res.write(`event: ${name}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {'content-type': 'application/json', 'content-length': Buffer.byteLength(body)});
  res.end(body);
}

// ---- Anthropic Messages API (Claude Code) ----

function claudeHasToolResult(body) {
  const last = (body.messages || []).at(-1);
  return Array.isArray(last?.content) && last.content.some((block) => block?.type === 'tool_result');
}

// The first turn's tool call: `tool` ({name, input}) when given, else the shell running `command`.
function claudeAnswer(body, command, tool) {
  const call = tool || {name: 'Bash', input: {command, description: 'Create the marker file'}};
  const offered = (body.tools || []).some((t) => t?.name === call.name);
  if (offered && !claudeHasToolResult(body))
    return {kind: 'tool', block: {type: 'tool_use', id: 'toolu_mock_1', ...call}};
  return {kind: 'text', text: 'Done.'};
}

function claudeHandler(command, {claudeTool} = {}) {
  return (req, res, body) => {
    if (req.url.startsWith('/v1/messages/count_tokens')) return json(res, 200, {input_tokens: 12});
    if (!req.url.startsWith('/v1/messages')) return json(res, 404, {type: 'error', error: {type: 'not_found_error', message: 'not here'}});
    const answer = claudeAnswer(body, command(), claudeTool);
    const model = body.model || 'claude-mock';
    const usage = {input_tokens: 12, output_tokens: 6, cache_creation_input_tokens: 0, cache_read_input_tokens: 0};
    const stop = answer.kind === 'tool' ? 'tool_use' : 'end_turn';
    const block = answer.kind === 'tool' ? answer.block : {type: 'text', text: answer.text};
    if (!body.stream) {
      return json(res, 200, {id: 'msg_mock', type: 'message', role: 'assistant', model, content: [block],
                             stop_reason: stop, stop_sequence: null, usage});
    }
    const start = answer.kind === 'tool' ? {...block, input: {}} : {type: 'text', text: ''};
    const delta = answer.kind === 'tool' ? {type: 'input_json_delta', partial_json: JSON.stringify(block.input)}
                                         : {type: 'text_delta', text: answer.text};
    sse(res, [
      ['message_start', {type: 'message_start', message: {id: 'msg_mock', type: 'message', role: 'assistant', model,
                                                           content: [], stop_reason: null, stop_sequence: null,
                                                           usage: {...usage, output_tokens: 1}}}],
      ['content_block_start', {type: 'content_block_start', index: 0, content_block: start}],
      ['content_block_delta', {type: 'content_block_delta', index: 0, delta}],
      ['content_block_stop', {type: 'content_block_stop', index: 0}],
      ['message_delta', {type: 'message_delta', delta: {stop_reason: stop, stop_sequence: null}, usage: {output_tokens: 6}}],
      ['message_stop', {type: 'message_stop'}],
    ]);
  };
}

// ---- OpenAI Responses API (Codex CLI) ----

function codexHasToolOutput(body) {
  return (body.input || []).some((item) => /_call_output$/.test(item?.type || ''));
}

// The shell tool call in whichever form the request offers; `escalate` asks to run it outside the
// sandbox.
function codexToolCall(body, command, escalate) {
  const names = (body.tools || []).map((tool) => tool?.name || tool?.type);
  const call = (name, args) => ({type: 'function_call', id: 'fc_mock_1', call_id: 'call_mock_1', name,
                                 arguments: JSON.stringify(args)});
  if (names.includes('shell_command')) return call('shell_command', {command});
  // Asking for an unsandboxed run makes Codex seek approval, which is what fires PermissionRequest.
  if (names.includes('exec_command') && !escalate) return call('exec_command', {cmd: command});
  if (names.includes('exec_command'))
    return call('exec_command', {cmd: command, sandbox_permissions: 'require_escalated',
                                 justification: 'Create the marker file outside the sandbox?'});
  if (names.includes('shell')) return call('shell', {command: ['bash', '-lc', command]});
  if (names.includes('local_shell'))
    return {type: 'local_shell_call', id: 'lsh_mock_1', call_id: 'call_mock_1', status: 'completed',
            action: {type: 'exec', command: ['bash', '-lc', command]}};
  return null;
}

function codexHandler(command, {codexTools = true, codexEscalate = true} = {}) {
  return (req, res, body) => {
    if (req.method === 'GET' && req.url.startsWith('/v1/models')) return json(res, 200, {object: 'list', data: [], models: []});
    if (!req.url.startsWith('/v1/responses')) return json(res, 404, {error: {message: 'not here', type: 'invalid_request_error'}});
    const tool = !codexTools || codexHasToolOutput(body) ? null : codexToolCall(body, command(), codexEscalate);
    const item = tool || {type: 'message', role: 'assistant', id: 'msg_mock_1', status: 'completed',
                          content: [{type: 'output_text', text: 'Done.', annotations: []}]};
    const usage = {input_tokens: 12, input_tokens_details: {cached_tokens: 0}, output_tokens: 6,
                   output_tokens_details: {reasoning_tokens: 0}, total_tokens: 18};
    sse(res, [
      ['response.created', {type: 'response.created', response: {id: 'resp_mock', status: 'in_progress'}}],
      ['response.output_item.added', {type: 'response.output_item.added', output_index: 0, item}],
      ['response.output_item.done', {type: 'response.output_item.done', output_index: 0, item}],
      ['response.completed', {type: 'response.completed', response: {id: 'resp_mock', status: 'completed', output: [item], usage}}],
    ]);
  };
}

// ---- Gemini API (Gemini CLI) ----

function geminiHasFunctionResponse(body) {
  const last = (body.contents || []).at(-1);
  return (last?.parts || []).some((part) => part?.functionResponse);
}

function geminiOffersShell(body) {
  return (body.tools || []).some((tool) => (tool?.functionDeclarations || []).some((f) => f?.name === 'run_shell_command'));
}

function schemaOf(body) {
  const config = body.generationConfig || body.generation_config || {};
  return config.responseJsonSchema || config.responseSchema || {};
}

// The plainest value that satisfies a JSON schema (first enum value, the minimum or 1, empty text).
function sampleOf(schema) {
  if (!schema || typeof schema !== 'object') return {};
  if (Array.isArray(schema.enum) && schema.enum.length) return schema.enum[0];
  const type = String(Array.isArray(schema.type) ? schema.type[0] : schema.type || 'object').toLowerCase();
  if (type === 'string') return '';
  if (type === 'number' || type === 'integer') return schema.minimum ?? 1;
  if (type === 'boolean') return false;
  if (type === 'array') return [];
  const out = {};
  for (const [key, value] of Object.entries(schema.properties || {})) out[key] = sampleOf(value);
  return out;
}

function geminiHandler(command) {
  return (req, res, body) => {
    const usageMetadata = {promptTokenCount: 12, candidatesTokenCount: 6, totalTokenCount: 18};
    if (req.url.includes(':countTokens')) return json(res, 200, {totalTokens: 12});
    const streaming = req.url.includes(':streamGenerateContent');
    if (!streaming && !req.url.includes(':generateContent')) return json(res, 404, {error: {code: 404, message: 'not here', status: 'NOT_FOUND'}});
    let parts;
    if (streaming && geminiOffersShell(body) && !geminiHasFunctionResponse(body))
      parts = [{functionCall: {name: 'run_shell_command', args: {command: command()}}}];
    else if (streaming) parts = [{text: 'Done.'}];
    else parts = [{text: JSON.stringify(sampleOf(schemaOf(body)))}];  // side calls (routing) ask for JSON
    const chunk = {candidates: [{content: {role: 'model', parts}, finishReason: 'STOP', index: 0}], usageMetadata,
                   modelVersion: 'gemini-mock'};
    if (streaming) return sse(res, [[null, chunk]]);
    return json(res, 200, chunk);
  };
}

const handlers = {claude: claudeHandler, codex: codexHandler, gemini: geminiHandler};

// Starts the mock of `agent` on 127.0.0.1 (a free port); `command()` gives the shell command its
// tool call runs. `answerDelayMs` holds every answer back that long, as a real model thinks (it
// leaves time to look at the agent's session while it waits). `claudeTool` ({name, input}) makes
// Claude's first tool call another tool than the shell; `codexTools: false` makes Codex's turns
// plain answers, `codexEscalate: false` its shell call one that runs inside the sandbox (without
// asking). Resolves to {port, requests, close}.
export function startMock(agent, command, {answerDelayMs = 0, claudeTool, codexTools, codexEscalate} = {}) {
  const handle = handlers[agent](command, {claudeTool, codexTools, codexEscalate});
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try { body = text ? JSON.parse(text) : {}; } catch { body = {}; }
      requests.push({method: req.method, url: req.url, body});
      const answer = () => {
        try {
          handle(req, res, body);
        } catch (error) {
          json(res, 500, {error: {message: String(error)}});
        }
      };
      if (answerDelayMs > 0) setTimeout(answer, answerDelayMs);
      else answer();
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({port: server.address().port, requests,
               close: () => new Promise((done) => { server.closeAllConnections(); server.close(() => done()); })});
    });
  });
}
