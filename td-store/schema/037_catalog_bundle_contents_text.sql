-- A catalog bundle's manifest is served in its own member order: the
-- modules of a `wasm` object are listed as the manifest gives them. jsonb
-- keeps no member order, so the manifest is stored as json, the text
-- itself. Bundles imported before keep the order jsonb gave them.
SET search_path = taldrin;

ALTER TABLE catalog_bundle
  ALTER COLUMN contents TYPE json USING contents::json;
