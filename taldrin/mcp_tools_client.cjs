// An MCP client made with the protocol's own SDK from npm, driven by
// mcp_tools_test.cpp against `taldrin serve`: it connects with an API
// token, lists the tools and makes the tool calls of a JSON file in order,
// then prints one JSON document of what it saw.
//
//   node mcp_tools_client.cjs NPM_DIR BASE_URL TOKEN CALLS_FILE
//
// CALLS_FILE holds [{"name": …, "arguments": {…}}, …]; each result is the
// call's result, or {"thrown": "<code> <message>"} for a JSON-RPC error.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const [npmDir, base, token, callsFile] = process.argv.slice(2);
const sdk = createRequire(path.join(npmDir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');

(async () => {
  const calls = JSON.parse(fs.readFileSync(callsFile, 'utf8'));
  const client = new Client({ name: 'taldrin-tools-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  const seen = { tools: (await client.listTools()).tools, results: [] };
  for (const call of calls) {
    try {
      seen.results.push(await client.callTool(call, undefined, { timeout: 240000 }));
    } catch (e) {
      seen.results.push({ thrown: `${e.code} ${e.message}` });
    }
  }
  await client.close();
  process.stdout.write(`${JSON.stringify(seen)}\n`);
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
