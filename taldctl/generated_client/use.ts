// A use of the client types that openapi-typescript generates from the API
// document (./api, written beside this file by the test): a body of each
// connection kind with its own settings compiles; an unknown settings key,
// another kind's setting, an unknown kind, limit or member does not.
import type { components } from "./api";

type Create = components["schemas"]["ConnectionCreate"];
type Connection = components["schemas"]["Connection"];

export const bodies: Create[] = [
  { name: "hosts", kind: "inventory" },
  { name: "fleet", kind: "inventory", limits: { agents_changed_min: 5, agents_changed_percent: 12.5 } },
  { name: "cmdb", kind: "inventory", config: { match: "fact:os.name", owners: true, host_kind: "server" } },
  {
    name: "corp",
    kind: "directory",
    config: {
      url: "ldaps://dc.example.test",
      bind_dn: "cn=svc,dc=example,dc=test",
      user_base: "ou=people,dc=example,dc=test",
      sign_in: true,
      teams: [{ team: "ops", group: "cn=ops,dc=example,dc=test" }],
    },
    credential: "service-password",
  },
  {
    name: "vault",
    kind: "vault",
    config: { url: "https://vault.example.test", auth: { method: "approle", role_id: "taldrin" } },
  },
  {
    name: "conjur",
    kind: "cyberark",
    config: { url: "https://conjur.example.test", flavor: { kind: "conjur", account: "acme", login: "host/taldrin" } },
  },
  { name: "specs", kind: "git", config: { url: "https://git.example.test/specs.git", branch: "main" } },
  {
    name: "cloud",
    kind: "grafana-cloud",
    config: { grafana_url: "https://acme.grafana.net", owner: "ops" },
  },
  {
    name: "ipam",
    kind: "infoblox",
    config: { url: "https://gm.example.test/wapi/v2.12", username: "api", page_size: 500 },
  },
  { name: "rules", kind: "grafana", config: { url: "https://grafana.example.test", datasource: "prom" } },
];

export const refused: Create[] = [
  // @ts-expect-error an unknown settings key
  { name: "specs", kind: "git", config: { url: "https://git.example.test/specs.git", depth: 1 } },
  // @ts-expect-error another kind's setting: `match` is an inventory's
  { name: "specs", kind: "git", config: { url: "https://git.example.test/specs.git", match: "name" } },
  // @ts-expect-error a directory's settings without its search base
  { name: "corp", kind: "directory", config: { url: "ldaps://dc", bind_dn: "cn=svc" } },
  // @ts-expect-error an unknown settings key of an inventory
  { name: "hosts", kind: "inventory", config: { matching: "name" } },
  // @ts-expect-error a Vault login of another method's members
  { name: "vault", kind: "vault", config: { url: "https://v", auth: { method: "jwt", role_id: "r" } } },
  // @ts-expect-error a Grafana Cloud setting on a Grafana connection
  { name: "rules", kind: "grafana", config: { url: "https://g", datasource: "p", owner: "ops" } },
  // @ts-expect-error an unknown kind
  { name: "x", kind: "ldap", config: {} },
  // @ts-expect-error an unknown limit
  { name: "fleet", kind: "inventory", limits: { agents_min: 5 } },
  // @ts-expect-error an unknown member beside the settings
  { name: "hosts", kind: "inventory", schedule: "5m" },
];

// An answer's settings are typed by its kind.
export function branch(connection: Connection): string | undefined {
  if (connection.kind === "git") return connection.config.branch;
  return undefined;
}

export function signsIn(connection: Connection): boolean {
  if (connection.kind !== "directory") return false;
  // @ts-expect-error a directory's settings have no branch
  void connection.config.branch;
  return connection.config.sign_in === true;
}
