-- migrate: compatible
-- Catalog bundles per minor version track, with UI schemas.
SET search_path = taldrin;

ALTER TABLE catalog_bundle
  ADD COLUMN source_version text,
  ADD COLUMN catalog_revision integer NOT NULL DEFAULT 1;
COMMENT ON COLUMN catalog_bundle.source_version IS 'exact upstream agent version (e.g. 1.40.2) from which schemas, validators, and wasm were extracted.';
COMMENT ON COLUMN catalog_bundle.catalog_revision IS 'monotonic revision of curated schemas for this version track.';

ALTER TABLE plugin_schema
  ADD COLUMN ui_schema jsonb,
  ADD COLUMN category text,
  ADD COLUMN popular boolean NOT NULL DEFAULT false;
COMMENT ON COLUMN plugin_schema.ui_schema IS 'normalized and x-td-* enriched JSON Schema for UI form generation and autocomplete.';
COMMENT ON COLUMN plugin_schema.category IS 'optional UI grouping category (e.g. http, system, databases, logs).';
COMMENT ON COLUMN plugin_schema.popular IS 'featured plugin shown prominently in the catalog picker.';
