// The server's own pages: sign-in, tenant choice, the e-mail notice, the
// signed-in page with the caller's API tokens and the consent page of MCP
// clients. Every page is this one
// document; the path says which of its sections shows. The session cookie
// travels by itself; every request that changes state carries the session's
// CSRF token from GET /api/v1/me, as the API demands.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // The CSRF token of the current session, read from /api/v1/me.
  let csrf = '';

  // One API call; the answer's status, its JSON body (or null) and headers.
  async function api(method, path, body) {
    const headers = { Accept: 'application/json' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
    const response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    const text = await response.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    return { status: response.status, data, headers: response.headers };
  }

  function problemText(answer) {
    const p = answer.data || {};
    const detail = typeof p.detail === 'string' && p.detail ? p.detail : `status ${answer.status}`;
    return typeof p.code === 'string' && p.code ? `${detail} (${p.code})` : detail;
  }

  function show(element, text) {
    element.textContent = text;
    element.hidden = false;
  }

  function showSection(id) {
    for (const section of document.querySelectorAll('main > section')) section.hidden = section.id !== id;
  }

  function failPage(text) {
    show($('page-failure'), text);
  }

  // The server's rule for where a sign-in returns to: a path on this
  // server, not "//…", without backslashes or control characters.
  function safeReturn(value) {
    if (typeof value !== 'string' || !value.startsWith('/')) return '/';
    if (value !== '/' && value.startsWith('//')) return '/';
    for (const ch of value) {
      const c = ch.codePointAt(0);
      if (ch === '\\' || c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return '/';
    }
    return value;
  }

  function toLogin() {
    const here = location.pathname + location.search;
    location.replace(here === '/' ? '/login' : `/login?return_to=${encodeURIComponent(here)}`);
  }

  async function signOut() {
    const out = await api('POST', '/api/v1/auth/logout');
    if (out.status !== 204) {
      failPage(`Signing out failed: ${problemText(out)}`);
      return;
    }
    csrf = '';
    location.assign('/login');
  }

  // ---------------------------------------------------------------- /login

  // The refusals that the sign-in through the identity provider sends
  // back as /login?error=<code>.
  const LOGIN_REFUSALS = {
    oidc_expired:
      'The sign-in took too long, was already used, or was started in another browser. Please sign in again.',
    oidc_refused: 'Your identity provider refused the sign-in.',
    oidc_failed:
      'Single sign-on failed: the answer of the identity provider could not be checked, or single sign-on is not set up on this server.',
    account_disabled:
      'Your account or your membership is disabled, or you are not a member of this installation. Ask an administrator.',
  };

  function passwordRefusal(answer) {
    const code = answer.data && answer.data.code;
    if (answer.status === 401)
      return 'The user name or password is wrong, or this account may not sign in here.';
    if (answer.status === 429) {
      const wait = answer.headers.get('retry-after');
      return `Too many failed sign-ins for this user name or from this address. Try again in ${wait || 'a few'} seconds.`;
    }
    if (code === 'auth.local_disabled') return 'Local accounts are turned off on this server.';
    if (code === 'auth.directory_disabled') return 'No directory offers sign-in on this server.';
    return `Signing in failed: ${problemText(answer)}`;
  }

  async function loginPage(params) {
    showSection('login');
    const returnTo = safeReturn(params.get('return_to') || '/');
    const error = params.get('error');
    if (error !== null) {
      show(
        $('login-refusal'),
        Object.prototype.hasOwnProperty.call(LOGIN_REFUSALS, error)
          ? LOGIN_REFUSALS[error]
          : `Signing in failed (${error}).`,
      );
    }

    const [me, offered] = await Promise.all([api('GET', '/api/v1/me'), api('GET', '/api/v1/auth/providers')]);
    if (me.status === 200 && me.data) {
      csrf = me.data.csrf_token || '';
      $('login-signed-in-name').textContent = me.data.display_name || me.data.subject;
      $('login-signed-in').hidden = false;
    }
    if (offered.status !== 200 || !offered.data) {
      failPage(`The sign-in methods could not be read: ${problemText(offered)}`);
      return;
    }
    const { local, directory, oidc } = offered.data;
    if (local || directory) $('password-form').hidden = false;
    if (local && directory) $('account-kind').hidden = false;
    if (oidc) {
      $('oidc-link').href = `/api/v1/auth/oidc/login?return_to=${encodeURIComponent(returnTo)}`;
      $('oidc-sign-in').hidden = false;
    }
    if (!local && !directory && !oidc) $('no-sign-in').hidden = false;

    $('password-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = $('sign-in');
      button.disabled = true;
      try {
        const chosen = document.querySelector('input[name="account"]:checked');
        const kind = local && directory ? chosen.value : local ? 'local' : 'directory';
        const answer = await api('POST', `/api/v1/auth/${kind}/login`, {
          username: $('username').value,
          password: $('password').value,
        });
        if (answer.status !== 204) {
          $('password').value = '';
          show($('login-refusal'), passwordRefusal(answer));
          return;
        }
        const signedIn = await api('GET', '/api/v1/me');
        location.assign(signedIn.status === 200 && signedIn.data && signedIn.data.choose ? '/choose' : returnTo);
      } catch (e) {
        show($('login-refusal'), `Signing in failed: ${e.message}`);
      } finally {
        button.disabled = false;
      }
    });
  }

  // --------------------------------------------------------------- /choose

  async function choosePage() {
    const me = await api('GET', '/api/v1/me');
    if (me.status === 401) return toLogin();
    if (me.status !== 200 || !me.data) return failPage(`Who you are could not be read: ${problemText(me)}`);
    csrf = me.data.csrf_token || '';
    showSection('choose');
    const choices = await api('GET', '/api/v1/auth/tenants');
    if (choices.status !== 200 || !choices.data) {
      show($('choose-refusal'), `The tenants could not be read: ${problemText(choices)}`);
      return;
    }
    const current = (choices.data.current && choices.data.current.tenant) || null;
    if (current) $('choose-intro').textContent = 'Choose the tenant to work in.';
    const list = $('tenant-list');
    list.replaceChildren();
    for (const tenant of choices.data.items) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = `${tenant.display_name} (${tenant.slug})`;
      button.dataset.tenant = tenant.id;
      if (tenant.state !== 'active') {
        button.disabled = true;
        button.textContent += ` — ${tenant.state}`;
      }
      if (tenant.id === current) button.textContent += ' — current';
      button.addEventListener('click', async () => {
        const chosen = await api('POST', '/api/v1/auth/session', { tenant: tenant.id });
        if (chosen.status !== 204) {
          show($('choose-refusal'), `That tenant cannot be chosen: ${problemText(chosen)}`);
          return;
        }
        location.assign('/');
      });
      item.append(button);
      list.append(item);
    }
    $('no-tenants').hidden = choices.data.items.length > 0;
  }

  // --------------------------------------------------------------------- /

  const ROLE_ORDER = ['viewer', 'author', 'approver', 'operator', 'secret-admin', 'admin'];

  function when(value) {
    return value ? new Date(value).toLocaleString() : 'never';
  }

  function cell(text) {
    const td = document.createElement('td');
    td.textContent = text;
    return td;
  }

  // The two lists of tokens the page keeps: the caller's in its tenant and,
  // for a platform administrator, the platform's (which act across
  // tenants, for `taldctl platform …`). Each has its own route and its own
  // elements, named by a prefix.
  const TOKEN_LISTS = {
    tenant: { path: '/api/v1/tokens', prefix: 'token', login: '' },
    // A context of its own, so that the tenant's context keeps its token.
    platform: { path: '/api/v1/platform/tokens', prefix: 'platform-token', login: ' --name platform' },
  };

  async function loadTokens(list) {
    const el = (name) => $(`${list.prefix}-${name}`);
    const answer = await api('GET', list.path);
    if (answer.status !== 200 || !answer.data) {
      show(el('refusal'), `The tokens could not be read: ${problemText(answer)}`);
      return;
    }
    const rows = el('rows');
    rows.replaceChildren();
    const now = Date.now();
    for (const token of answer.data.items) {
      const row = document.createElement('tr');
      row.dataset.token = token.id;
      const expired = token.expires_at && Date.parse(token.expires_at) <= now;
      const state = token.revoked ? 'revoked' : expired ? 'expired' : 'active';
      row.append(
        cell(token.name),
        cell(token.prefix + '…'),
        cell(token.owner ? token.owner.display_name : ''),
        cell(token.roles === null ? 'all of the owner’s' : token.roles.join(', ') || 'none'),
        cell(when(token.expires_at)),
        cell(token.last_used_at ? when(token.last_used_at) : 'not yet'),
        cell(state),
      );
      const actions = document.createElement('td');
      if (!token.revoked) {
        const revoke = document.createElement('button');
        revoke.type = 'button';
        revoke.className = 'revoke';
        revoke.textContent = 'Revoke';
        revoke.addEventListener('click', () => revokeToken(list, token));
        actions.append(revoke);
      }
      row.append(actions);
      rows.append(row);
    }
    el('table').hidden = answer.data.items.length === 0;
    $(`no-${list.prefix}s`).hidden = answer.data.items.length > 0;
  }

  async function revokeToken(list, token) {
    if (!window.confirm(`Revoke the token "${token.name}"? Whatever uses it is refused from then on.`)) return;
    const answer = await api('DELETE', `${list.path}/${encodeURIComponent(token.id)}`);
    if (answer.status !== 204) {
      show($(`${list.prefix}-refusal`), `The token could not be revoked: ${problemText(answer)}`);
      return;
    }
    $(`${list.prefix}-refusal`).hidden = true;
    await loadTokens(list);
  }

  async function createToken(list, event) {
    event.preventDefault();
    const el = (name) => $(`${list.prefix}-${name}`);
    const button = $(`create-${list.prefix}`);
    button.disabled = true;
    el('refusal').hidden = true;
    try {
      const body = { name: el('name').value };
      const expires = el('expires').value;
      if (expires) body.expires_at = new Date(expires).toISOString();
      if (list === TOKEN_LISTS.tenant) {
        const roles = [...document.querySelectorAll('#token-role-choices input:checked')].map((box) => box.value);
        if (roles.length > 0) body.roles = roles;
      }
      const answer = await api('POST', list.path, body);
      if (answer.status !== 201 || !answer.data) {
        show(el('refusal'), `The token could not be created: ${problemText(answer)}`);
        return;
      }
      el('form').reset();
      $(`new-${list.prefix}-text`).textContent = answer.data.token;
      $(`new-${list.prefix}-login`).textContent = `taldctl login --server ${location.origin}${list.login}`;
      // The platform's login makes its context the current one: the way
      // back names the context a plain login made here.
      if (list === TOKEN_LISTS.platform) {
        $('tenant-context-use').textContent = `taldctl context use ${location.hostname}`;
      }
      $(`new-${list.prefix}`).hidden = false;
      await loadTokens(list);
    } finally {
      button.disabled = false;
    }
  }

  // The form, the notice of a new token and its buttons, and the list.
  async function showTokens(list) {
    const el = (name) => $(`${list.prefix}-${name}`);
    $(`${list.prefix}s`).hidden = false;
    el('form').addEventListener('submit', (event) => createToken(list, event));
    $(`hide-${list.prefix}`).addEventListener('click', () => {
      $(`new-${list.prefix}-text`).textContent = '';
      $(`new-${list.prefix}`).hidden = true;
    });
    const copy = $(`copy-${list.prefix}`);
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText($(`new-${list.prefix}-text`).textContent);
        copy.textContent = 'Copied';
      } catch (e) {
        copy.textContent = 'Select and copy it by hand';
      }
    });
    await loadTokens(list);
  }

  async function homePage() {
    const me = await api('GET', '/api/v1/me');
    if (me.status === 401) return toLogin();
    if (me.status !== 200 || !me.data) return failPage(`Who you are could not be read: ${problemText(me)}`);
    const who = me.data;
    if (who.choose) return location.replace('/choose');
    csrf = who.csrf_token || '';
    showSection('home');

    $('who-name').textContent = who.display_name;
    $('who-account').textContent =
      who.issuer === 'local' ? `${who.subject} (local account)` : `${who.subject} at ${who.issuer}`;
    $('who-email').textContent = who.email || 'none';
    $('who-scope').textContent = who.tenant
      ? `tenant ${who.tenant.display_name} (${who.tenant.slug})`
      : who.platform
        ? 'the platform'
        : 'nothing yet';
    if (who.platform_admin) $('who-scope').textContent += '; you are a platform administrator';
    $('who-roles').textContent = who.roles && who.roles.length ? who.roles.join(', ') : 'none';
    $('who-teams').textContent = who.teams.length ? who.teams.join(', ') : 'none';

    // A platform administrator's platform tokens, whatever the session is
    // bound to.
    if (who.platform_admin) await showTokens(TOKEN_LISTS.platform);
    if (!who.tenant) {
      $('platform-note').hidden = !who.platform;
      return;
    }
    const choices = await api('GET', '/api/v1/auth/tenants');
    $('switch-tenant').hidden = !(choices.status === 200 && choices.data && choices.data.items.length > 1);

    const roleChoices = $('token-role-choices');
    roleChoices.replaceChildren();
    for (const role of ROLE_ORDER.filter((r) => (who.roles || []).includes(r))) {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = role;
      label.append(box, ` ${role}`);
      roleChoices.append(label);
    }
    $('token-roles').hidden = roleChoices.children.length === 0;
    await showTokens(TOKEN_LISTS.tenant);
  }

  // ---------------------------------------------------------------- /connect

  // The consent page of an MCP client's authorization request
  // (/connect?request=<id>): shows the request, lets the user narrow the
  // roles the client acts with, approves or denies, then follows the
  // server's answer back to the client. A stranger signs in here first.
  async function connectPage(params) {
    showSection('connect');
    const id = params.get('request') || '';
    if (!/^[0-9a-f-]{36}$/i.test(id)) {
      show($('connect-refusal'), 'This address names no authorization request.');
      return;
    }
    const request = await api('GET', `/api/v1/mcp/requests/${id}`);
    if (request.status === 401) {
      const form = $('connect-sign-in');
      form.hidden = false;
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const answer = await api('POST', '/api/v1/auth/local/login', {
          username: $('connect-username').value,
          password: $('connect-password').value,
        });
        $('connect-password').value = '';
        if (answer.status !== 204) {
          show($('connect-refusal'), passwordRefusal(answer));
          return;
        }
        location.reload();
      });
      return;
    }
    if (request.status === 404) {
      show($('connect-refusal'), 'This authorization request is unknown, has expired or was already decided. Start again from the client.');
      return;
    }
    if (request.status !== 200 || !request.data) {
      show($('connect-refusal'), `The request could not be read: ${problemText(request)}`);
      return;
    }
    const me = await api('GET', '/api/v1/me');
    csrf = (me.data && me.data.csrf_token) || '';
    const r = request.data;
    $('connect-client').textContent = r.client_name;
    $('connect-client-uri').textContent = r.client_uri || 'none given';
    $('connect-redirect-host').textContent = r.redirect_host || 'unknown';
    $('connect-tenant').textContent = `${r.tenant.display_name} (${r.tenant.slug})`;
    $('connect-expires').textContent = new Date(r.expires_at).toLocaleString();
    $('connect-disabled').hidden = r.enabled;
    $('connect-approve').disabled = !r.enabled;
    const choices = $('connect-role-choices');
    choices.replaceChildren();
    for (const role of ROLE_ORDER.filter((x) => (r.roles || []).includes(x))) {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = role;
      box.checked = true;
      label.append(box, ` ${role}`);
      choices.append(label);
    }
    $('connect-request').hidden = false;

    const decide = async (path, body) => {
      $('connect-approve').disabled = true;
      $('connect-deny').disabled = true;
      const answer = await api('POST', path, body);
      if (answer.status === 200 && answer.data && typeof answer.data.redirect === 'string') {
        location.assign(answer.data.redirect);
        return;
      }
      show($('connect-refusal'), `The decision was refused: ${problemText(answer)}`);
      $('connect-approve').disabled = !r.enabled;
      $('connect-deny').disabled = false;
    };
    $('connect-approve').addEventListener('click', () => {
      const boxes = [...choices.querySelectorAll('input[type=checkbox]')];
      const picked = boxes.filter((b) => b.checked).map((b) => b.value);
      // All ticked: every role the user holds, now and later.
      decide(`/api/v1/mcp/requests/${id}/approve`, picked.length === boxes.length ? {} : { roles: picked });
    });
    $('connect-deny').addEventListener('click', () => decide(`/api/v1/mcp/requests/${id}/deny`));
  }

  // ---------------------------------------------------------------- start

  async function start() {
    for (const button of document.querySelectorAll('.sign-out')) button.addEventListener('click', signOut);
    const path = location.pathname.replace(/\/+$/, '') || '/';
    try {
      if (path === '/login') await loginPage(new URLSearchParams(location.search));
      else if (path === '/verify-email') showSection('verify-email');
      else if (path === '/choose') await choosePage();
      else if (path === '/connect') await connectPage(new URLSearchParams(location.search));
      else if (path === '/' || path === '/index.html') await homePage();
      else showSection('not-found');
    } catch (e) {
      failPage(`The server could not be reached: ${e.message}`);
    }
  }

  start();
})();
