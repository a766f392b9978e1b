-- migrate: compatible
-- Elastic Agent plugin schemas carry the outputs their manifest entry lists.
SET search_path = taldrin;

UPDATE plugin_schema p
SET schema = jsonb_set(p.schema, '{x-taldrin-outputs}', e.outputs)
FROM (
  SELECT DISTINCT ON (ps.bundle_id, ps.section, ps.plugin)
         ps.bundle_id, ps.section, ps.plugin, x.entry -> 'outputs' AS outputs
  FROM plugin_schema ps
  JOIN catalog_bundle b ON b.id = ps.bundle_id AND b.agent_kind = 'elastic-agent'
  CROSS JOIN LATERAL jsonb_array_elements(
    CASE WHEN jsonb_typeof(b.contents -> 'plugins') = 'array' THEN b.contents -> 'plugins' ELSE '[]'::jsonb END
  ) WITH ORDINALITY AS x(entry, n)
  WHERE jsonb_typeof(x.entry) = 'object'
    AND x.entry ->> 'section' = ps.section
    AND x.entry ->> 'plugin' = ps.plugin
    AND jsonb_typeof(x.entry -> 'outputs') = 'array'
  ORDER BY ps.bundle_id, ps.section, ps.plugin, x.n
) e
WHERE p.bundle_id = e.bundle_id AND p.section = e.section AND p.plugin = e.plugin
  AND jsonb_typeof(p.schema) = 'object';
