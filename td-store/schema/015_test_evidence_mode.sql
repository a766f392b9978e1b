-- The evidence setting of a Test is a mode, no longer a flag:
-- true becomes "failure", false becomes "off".
SET search_path = taldrin;

CREATE TEMP TABLE evidence_mode_blob ON COMMIT DROP AS
WITH used AS (
  SELECT tenant_id, blob_hash AS hash FROM spec_object WHERE kind = 'Test'
  UNION
  SELECT tenant_id, test_blob FROM suite_run_case
), converted AS (
  SELECT b.tenant_id, b.hash AS old_hash, b.content AS old_content,
         convert_to(
           regexp_replace(
             regexp_replace(convert_from(b.content, 'UTF8'),
                            '^evidence = true(?= |$)', 'evidence = "failure"', 'n'),
             '^evidence = false(?= |$)', 'evidence = "off"', 'n'),
           'UTF8') AS new_content
  FROM used u
  JOIN spec_blob b ON b.tenant_id = u.tenant_id AND b.hash = u.hash
)
SELECT tenant_id, old_hash, new_content, sha256(new_content) AS new_hash
FROM converted
WHERE new_content <> old_content;

INSERT INTO spec_blob (tenant_id, hash, content)
SELECT tenant_id, new_hash, new_content FROM evidence_mode_blob
ON CONFLICT DO NOTHING;

CREATE TEMP TABLE evidence_mode_tenant ON COMMIT DROP AS
SELECT DISTINCT s.tenant_id
FROM spec_object s
JOIN evidence_mode_blob e ON e.tenant_id = s.tenant_id AND e.old_hash = s.blob_hash
WHERE s.kind = 'Test';

UPDATE spec_object s
SET blob_hash = e.new_hash
FROM evidence_mode_blob e
WHERE s.kind = 'Test' AND s.tenant_id = e.tenant_id AND s.blob_hash = e.old_hash;

UPDATE suite_run_case c
SET test_blob = e.new_hash
FROM evidence_mode_blob e
WHERE c.tenant_id = e.tenant_id AND c.test_blob = e.old_hash;

-- The tree hash: SHA-256 over path, zero byte and blob hash of every object
-- valid at the revision, in byte order of path.
UPDATE spec_revision r
SET tree_hash = (
  SELECT sha256(coalesce(string_agg(convert_to(s.path, 'UTF8') || '\x00'::bytea || s.blob_hash, ''::bytea
                                    ORDER BY s.path COLLATE "C"), ''::bytea))
  FROM spec_object s
  WHERE s.tenant_id = r.tenant_id AND s.valid_from <= r.id AND (s.valid_to IS NULL OR s.valid_to > r.id))
WHERE r.tenant_id IN (SELECT tenant_id FROM evidence_mode_tenant);
