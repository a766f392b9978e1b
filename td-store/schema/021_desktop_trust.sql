-- migrate: compatible
-- Desktop cases that need a trusted, or an untrusted, runner desktop.
SET search_path = taldrin;

ALTER TABLE suite_run_case
  ADD COLUMN desktop_trust text,
  ADD CONSTRAINT suite_run_case_desktop_trust_check CHECK (desktop_trust IN ('trusted', 'untrusted'));
COMMENT ON COLUMN suite_run_case.desktop_trust IS 'a desktop case only for runners whose desktop is trusted (its secrets need one) or untrusted (unreviewed code); null: any.';
