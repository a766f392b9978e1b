// An MCP client made with the protocol's own SDK from npm, driven by
// mcp_test.cpp against `taldrin serve`. It prints one JSON document of
// what it saw.
//
//   node mcp_sdk_client.cjs NPM_DIR token BASE_URL TOKEN
//   node mcp_sdk_client.cjs NPM_DIR oauth BASE_URL COOKIE CSRF
//
// "token" connects with an API token as bearer credential. "oauth" lets
// the SDK's OAuth support discover the server, register and start the
// authorization; the signed-in user's part of the consent (whose page is
// tested in a browser elsewhere) is done with the session's cookie and
// CSRF token, then the SDK exchanges the code and connects.
'use strict';

const path = require('node:path');
const { createRequire } = require('node:module');

const [npmDir, mode, base, ...rest] = process.argv.slice(2);
const sdk = createRequire(path.join(npmDir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { UnauthorizedError } = sdk('@modelcontextprotocol/sdk/client/auth.js');

const endpoint = new URL(`${base}/mcp`);

async function session(transport) {
  const client = new Client({ name: 'taldrin-test', version: '1.0.0' });
  await client.connect(transport);
  const seen = {
    server: client.getServerVersion(),
    instructions: client.getInstructions(),
    prompts: (await client.listPrompts()).prompts.map((p) => p.name),
    layering: (await client.getPrompt({ name: 'layering' })).messages[0].content.text,
    tools: (await client.listTools()).tools,
  };
  try {
    await client.getPrompt({ name: 'nope' });
    seen.unknownPrompt = 'answered';
  } catch (e) {
    seen.unknownPrompt = `${e.code} ${e.message}`;
  }
  try {
    await client.callTool({ name: 'taldrin_nope', arguments: {} });
    seen.unknownTool = 'answered';
  } catch (e) {
    seen.unknownTool = `${e.code} ${e.message}`;
  }
  await client.close();
  return seen;
}

async function withToken(token) {
  return session(
    new StreamableHTTPClientTransport(endpoint, {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
}

async function withOAuth(cookie, csrf) {
  const redirect = 'http://127.0.0.1:9/callback';
  const store = { client: undefined, tokens: undefined, verifier: undefined, authorization: undefined };
  const provider = {
    get redirectUrl() {
      return redirect;
    },
    get clientMetadata() {
      return {
        redirect_uris: [redirect],
        client_name: 'SDK client',
        token_endpoint_auth_method: 'none',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      };
    },
    state() {
      return 'sdk-state';
    },
    clientInformation() {
      return store.client;
    },
    saveClientInformation(info) {
      store.client = info;
    },
    tokens() {
      return store.tokens;
    },
    saveTokens(tokens) {
      store.tokens = tokens;
    },
    redirectToAuthorization(url) {
      store.authorization = url;
    },
    saveCodeVerifier(verifier) {
      store.verifier = verifier;
    },
    codeVerifier() {
      return store.verifier;
    },
  };

  const first = new StreamableHTTPClientTransport(endpoint, { authProvider: provider });
  let refused = '';
  try {
    await new Client({ name: 'taldrin-test', version: '1.0.0' }).connect(first);
  } catch (e) {
    refused = e instanceof UnauthorizedError ? 'unauthorized' : `${e.name}: ${e.message}`;
  }
  if (!store.authorization) throw new Error(`no authorization started (${refused})`);

  // The user's browser: the authorization endpoint sends it to the consent
  // page, where the signed-in user approves.
  const toConsent = await fetch(store.authorization, { redirect: 'manual' });
  const consent = new URL(toConsent.headers.get('location'));
  const request = consent.searchParams.get('request');
  const approved = await fetch(`${base}/api/v1/mcp/requests/${request}/approve`, {
    method: 'POST',
    headers: { Cookie: cookie, 'X-CSRF-Token': csrf, 'Content-Type': 'application/json' },
    body: JSON.stringify({ roles: ['admin'] }),
  });
  if (approved.status !== 200) throw new Error(`approval answered ${approved.status}: ${await approved.text()}`);
  const back = new URL((await approved.json()).redirect);
  await first.finishAuth(back.searchParams.get('code'));

  const seen = await session(new StreamableHTTPClientTransport(endpoint, { authProvider: provider }));
  seen.refused = refused;
  seen.consentPath = consent.pathname;
  seen.state = back.searchParams.get('state');
  seen.accessPrefix = store.tokens.access_token.slice(0, 4);
  seen.refreshPrefix = store.tokens.refresh_token.slice(0, 4);
  seen.clientName = store.client.client_name;
  return seen;
}

(async () => {
  const seen = mode === 'oauth' ? await withOAuth(rest[0], rest[1]) : await withToken(rest[0]);
  process.stdout.write(`${JSON.stringify(seen)}\n`);
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
