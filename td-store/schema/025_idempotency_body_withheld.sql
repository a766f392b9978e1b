-- migrate: compatible
-- Answers stored without their body (they carried a secret) are marked by a
-- column of their own instead of a member among the stored headers.
SET search_path = taldrin;

ALTER TABLE idempotency_key ADD COLUMN body_withheld boolean NOT NULL DEFAULT false;
COMMENT ON COLUMN idempotency_key.body_withheld IS 'the answer carried a secret: stored without its body, a repetition is answered without one';

UPDATE idempotency_key
SET body_withheld = coalesce(response_headers -> 'taldrin:body-withheld' = 'true'::jsonb, false),
    response_headers = response_headers - 'taldrin:body-withheld'
WHERE jsonb_typeof(response_headers) = 'object' AND response_headers ? 'taldrin:body-withheld';
