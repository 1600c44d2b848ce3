-- The records of a line's stations in PostgreSQL: one row per download
-- attempt, the record whole in `doc`, the fields queries look up most in
-- indexed columns of their own. A shipper only inserts each line of a
-- station's records.jsonl into quorvel_inbox; the database takes it apart,
-- so every shipper stores the same rows. A line sent twice (a shipper that
-- restarts, a rotated file read again) is stored once: `id` is unique.
--
--   psql -v ON_ERROR_STOP=1 -d quorvel -f quorvel-records.sql
-- Safe to run again.

SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS quorvel_records (
    id      text PRIMARY KEY,          -- the record's own id: 128 random bits in hex
    csn     text,                      -- null when no chip identified itself
    host    text NOT NULL,
    ended   timestamptz NOT NULL,
    result  text NOT NULL,             -- success, failed, timeout or stopped
    doc     jsonb NOT NULL
);
CREATE INDEX IF NOT EXISTS quorvel_records_csn ON quorvel_records (csn);
CREATE INDEX IF NOT EXISTS quorvel_records_host_ended ON quorvel_records (host, ended);
CREATE INDEX IF NOT EXISTS quorvel_records_ended ON quorvel_records (ended);
CREATE INDEX IF NOT EXISTS quorvel_records_result ON quorvel_records (result);

-- Lines that are no record (not JSON, or without id, host, ended or result),
-- kept with the reason instead of stopping the shipper on them.
CREATE TABLE IF NOT EXISTS quorvel_rejected_lines (
    received  timestamptz NOT NULL DEFAULT now(),
    line      text NOT NULL,
    reason    text NOT NULL
);

-- Where shippers insert: one text line per row. Nothing stays here.
CREATE TABLE IF NOT EXISTS quorvel_inbox (line text NOT NULL);

-- Runs with its owner's rights: a shipper may insert into the inbox and do
-- nothing else.
CREATE OR REPLACE FUNCTION quorvel_store_record(line text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public AS $$
DECLARE
    doc jsonb;
BEGIN
    BEGIN
        doc := line::jsonb;
        IF jsonb_typeof(doc) <> 'object' OR doc->>'id' IS NULL OR doc->>'host' IS NULL
           OR doc->>'ended' IS NULL OR doc->>'result' IS NULL THEN
            RAISE EXCEPTION 'not a record: id, host, ended or result missing';
        END IF;
        INSERT INTO quorvel_records (id, csn, host, ended, result, doc)
        VALUES (doc->>'id', doc->>'csn', doc->>'host', (doc->>'ended')::timestamptz, doc->>'result', doc)
        ON CONFLICT (id) DO NOTHING;
    EXCEPTION WHEN others THEN
        INSERT INTO quorvel_rejected_lines (line, reason) VALUES (line, SQLERRM);
    END;
END
$$;

CREATE OR REPLACE FUNCTION quorvel_inbox_take() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM quorvel_store_record(NEW.line);
    RETURN NULL;  -- stored in quorvel_records, not here
END
$$;

DROP TRIGGER IF EXISTS quorvel_inbox_take ON quorvel_inbox;
CREATE TRIGGER quorvel_inbox_take BEFORE INSERT ON quorvel_inbox
    FOR EACH ROW EXECUTE FUNCTION quorvel_inbox_take();

-- The role shippers log in as: it may insert lines into the inbox, nothing
-- more (give it a password, or a peer or certificate rule in pg_hba.conf).
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'quorvel_shipper') THEN
        CREATE ROLE quorvel_shipper LOGIN;
    END IF;
END
$$;
GRANT INSERT ON quorvel_inbox TO quorvel_shipper;

-- A station is its label `station` where a host runs several, else its host.
-- An attempt says something about a chip when a chip identified itself and
-- the attempt was not stopped; the yields count only those.
CREATE OR REPLACE VIEW quorvel_chip_attempts AS
SELECT id, csn, host, ended, result, doc,
       coalesce(doc->'labels'->>'station', host) AS station,
       (doc->>'row')::int AS row,
       doc->>'port' AS port
FROM quorvel_records
WHERE csn IS NOT NULL AND result <> 'stopped';

-- Yield by station, channel row and hour (UTC) of the attempt's end.
CREATE OR REPLACE VIEW quorvel_yield_by_hour AS
SELECT station, row,
       date_trunc('hour', ended, 'UTC') AS hour,
       count(*) AS attempts,
       count(*) FILTER (WHERE result = 'success') AS succeeded,
       round(count(*) FILTER (WHERE result = 'success')::numeric / count(*), 4) AS yield
FROM quorvel_chip_attempts
GROUP BY station, row, date_trunc('hour', ended, 'UTC');

-- Each chip's first attempt, wherever it was: whether it passed first time,
-- and whether any attempt passed.
CREATE OR REPLACE VIEW quorvel_first_pass AS
SELECT DISTINCT ON (csn)
       csn, station, row, port, ended AS first_ended, result AS first_result,
       result = 'success' AS first_pass,
       count(*) OVER (PARTITION BY csn) AS attempts,
       bool_or(result = 'success') OVER (PARTITION BY csn) AS passed
FROM quorvel_chip_attempts
ORDER BY csn, ended, id;

-- Every attempt on a chip, newest last: SELECT * FROM quorvel_csn_lookup WHERE csn = '...'.
CREATE OR REPLACE VIEW quorvel_csn_lookup AS
SELECT csn, ended, coalesce(doc->'labels'->>'station', host) AS station, host,
       (doc->>'row')::int AS row, doc->>'port' AS port, result,
       doc->>'failed_step' AS failed_step, doc->>'failure_code' AS failure_code,
       doc->>'message' AS message, doc->>'esn' AS esn, doc->>'image' AS image,
       doc->>'image_sha256' AS image_sha256, doc->>'tool_version' AS tool_version,
       doc->'labels' AS labels, id
FROM quorvel_records
WHERE csn IS NOT NULL
ORDER BY csn, ended, id;
