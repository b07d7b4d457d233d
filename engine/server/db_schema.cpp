/*
 * Holds the SQL script that creates the engine's tables and their first indexes, as one constant
 * text that schema_script hands out; nothing here opens a database or runs a statement. Each
 * statement says IF NOT EXISTS, so a rerun adds what is absent but leaves an existing table as it
 * is, even when its columns differ from those written here. A column added to a table that may
 * already exist therefore also needs a step in _migrate_schema, which init_db runs after this
 * script. An index on such a column belongs there too, since creating it here would fail on a
 * table still lacking the column.
 */
#include "server/db_schema.h"

namespace server {
namespace {

// Projects and everything that hangs off a project, the document stores and
// the two caches; then settings, registry, media, render jobs, compositions
// and music. Foreign keys act only because every connection turns them on.
constexpr std::string_view SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    product TEXT,
    series_type TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT,
    last_render TEXT,
    render_status TEXT DEFAULT 'idle',
    thumbnail TEXT,
    voice TEXT,
    source TEXT,
    face TEXT,
    default_avatar_profile TEXT,
    music TEXT,
    music_volume_db REAL DEFAULT -22,
    mastering_target TEXT DEFAULT 'standalone',
    output_resolution TEXT DEFAULT '1920x1080',
    captions INTEGER DEFAULT 0,
    caption_style TEXT DEFAULT 'word_pop',
    brand_id TEXT,
    repo_source TEXT UNIQUE,
    setup_script TEXT,
    teardown_script TEXT,
    scenes TEXT NOT NULL DEFAULT '[]',
    audio_tracks TEXT NOT NULL DEFAULT '[]',
    effects_tracks TEXT NOT NULL DEFAULT '[]',
    groups TEXT NOT NULL DEFAULT '[]',
    extra_fields TEXT DEFAULT '{}',
    storyboard_source TEXT
);

CREATE TABLE IF NOT EXISTS capture_markers (
    project_id TEXT NOT NULL,
    scene_id TEXT NOT NULL,
    marker_id TEXT NOT NULL,
    time_sec REAL NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_id, scene_id, marker_id),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_capture_markers_project_scene
    ON capture_markers(project_id, scene_id);

CREATE TABLE IF NOT EXISTS project_timeline_prefs (
    project_id TEXT PRIMARY KEY,
    zoom REAL NOT NULL DEFAULT 1.0,
    snap_interval REAL,
    show_guides INTEGER NOT NULL DEFAULT 1,
    guides TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS timeline_revisions (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    before_scenes TEXT NOT NULL,
    before_effects_tracks TEXT NOT NULL,
    before_audio_tracks TEXT NOT NULL,
    after_scenes TEXT NOT NULL,
    after_effects_tracks TEXT NOT NULL,
    after_audio_tracks TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_timeline_revisions_project_created
    ON timeline_revisions(project_id, created_at DESC);

CREATE TABLE IF NOT EXISTS render_history (
    id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    size_bytes INTEGER,
    duration_sec REAL,
    resolution TEXT,
    voice TEXT,
    music TEXT,
    scene_count INTEGER,
    has_captions INTEGER NOT NULL DEFAULT 0,
    label TEXT,
    render_profile TEXT,
    master_path TEXT,
    output_digest TEXT,
    master_digest TEXT,
    PRIMARY KEY (project_id, id)
);

CREATE TABLE IF NOT EXISTS scene_render_history (
    id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    scene_id TEXT NOT NULL,
    created_at TEXT,
    file_path TEXT NOT NULL,
    master_path TEXT,
    source TEXT,
    render_id TEXT,
    duration_sec REAL,
    label TEXT,
    trim_in REAL,
    trim_out REAL,
    PRIMARY KEY (project_id, scene_id, id)
);

CREATE TABLE IF NOT EXISTS effect_render_history (
    id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    effect_id TEXT NOT NULL,
    created_at TEXT,
    file_path TEXT NOT NULL,
    source TEXT,
    render_id TEXT,
    duration_sec REAL,
    label TEXT,
    PRIMARY KEY (project_id, effect_id, id)
);

CREATE TABLE IF NOT EXISTS pip_render_history (
    id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    effect_id TEXT NOT NULL,
    created_at TEXT,
    file_path TEXT NOT NULL,
    audio_path TEXT,
    master_path TEXT,
    source TEXT,
    render_id TEXT,
    duration_sec REAL,
    voice TEXT,
    face TEXT,
    label TEXT,
    active INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_id, effect_id, id)
);

CREATE TABLE IF NOT EXISTS audio_render_history (
    id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    track_id TEXT NOT NULL,
    created_at TEXT,
    file_path TEXT NOT NULL,
    source TEXT,
    render_id TEXT,
    duration_sec REAL,
    provenance TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (project_id, track_id, id)
);

CREATE TABLE IF NOT EXISTS generated_audio_provenance (
    project_id TEXT NOT NULL,
    track_id TEXT NOT NULL,
    artifact_path TEXT NOT NULL,
    provenance TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, track_id),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS render_artifact_provenance (
    project_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    artifact_path TEXT NOT NULL,
    cache_key TEXT NOT NULL,
    provenance TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, artifact_id),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS timing_residuals (
    project_id TEXT NOT NULL,
    render_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    voice_id TEXT,
    word_count INTEGER NOT NULL,
    speed REAL,
    estimated_seconds REAL NOT NULL,
    measured_seconds REAL NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (project_id, render_id, node_id),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS music_track_projects (
    music_track_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    created_at TEXT,
    PRIMARY KEY (music_track_id, project_id)
);

CREATE TABLE IF NOT EXISTS compositions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    duration REAL NOT NULL DEFAULT 5,
    background TEXT NOT NULL DEFAULT '#09090b',
    updated_at TEXT,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS hyperframes_compositions (
    id TEXT PRIMARY KEY,
    block_name TEXT NOT NULL,
    name TEXT NOT NULL,
    updated_at TEXT,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS hyperframes_brands (
    id TEXT PRIMARY KEY,
    parent_id TEXT REFERENCES hyperframes_brands(id),
    name TEXT NOT NULL,
    design_content TEXT NOT NULL DEFAULT '',
    frame_content TEXT NOT NULL DEFAULT '',
    title_font TEXT,
    display_font TEXT,
    body_font TEXT,
    mono_font TEXT,
    asset_rules TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS hyperframes_sfx_mappings (
    event_key TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES media_assets(id) ON DELETE RESTRICT,
    enabled INTEGER NOT NULL DEFAULT 1,
    gain_db REAL NOT NULL DEFAULT 0,
    trim_start_sec REAL NOT NULL DEFAULT 0,
    trim_end_sec REAL,
    fade_in_sec REAL NOT NULL DEFAULT 0,
    fade_out_sec REAL NOT NULL DEFAULT 0,
    provenance TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_hyperframes_sfx_asset
    ON hyperframes_sfx_mappings(asset_id);

CREATE TABLE IF NOT EXISTS auth_validation_cache (
    token_hash TEXT PRIMARY KEY,
    user_json TEXT NOT NULL,
    validated_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS text_policy_cache (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version TEXT NOT NULL,
    rules_json TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS catalog_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS connection_registry (
    connection_id TEXT PRIMARY KEY,
    base_url TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'pinned',
    last_seen_at TEXT,
    updated_at TEXT,
    manifest_json TEXT
);

CREATE TABLE IF NOT EXISTS media_assets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    media_type TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    stored_filename TEXT NOT NULL,
    stored_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    owner_project_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS media_provider_jobs (
    id TEXT PRIMARY KEY,
    provider_job_id TEXT NOT NULL UNIQUE,
    composition_id TEXT,
    request TEXT NOT NULL,
    response TEXT NOT NULL,
    status TEXT NOT NULL,
    asset_id TEXT,
    project_id TEXT,
    source_scene_id TEXT,
    source_layer_id TEXT,
    asset_role TEXT,
    output_type TEXT,
    prompt TEXT,
    source_job_id TEXT,
    artifact_sha256 TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS render_node_leases (
    project_id TEXT NOT NULL,
    node_kind TEXT NOT NULL,
    node_id TEXT NOT NULL,
    owner_token TEXT NOT NULL,
    acquired_at REAL NOT NULL,
    expires_at REAL NOT NULL,
    PRIMARY KEY (project_id, node_kind, node_id)
);

CREATE TABLE IF NOT EXISTS capture_documents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    mime_type TEXT NOT NULL DEFAULT 'text/html',
    content TEXT NOT NULL,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS render_state (
    project_id TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'idle',
    stage TEXT,
    output_path TEXT,
    error TEXT,
    started_at REAL,
    pid INTEGER,
    scope_kind TEXT DEFAULT 'project',
    scope_id TEXT,
    scope_stages TEXT
);

CREATE TABLE IF NOT EXISTS render_wait_queue (
    project_id TEXT PRIMARY KEY,
    position INTEGER NOT NULL,
    queued_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS queue_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    queue_json TEXT NOT NULL DEFAULT '[]',
    scheduled_at TEXT
);

CREATE TABLE IF NOT EXISTS render_queue_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    scheduled_at TEXT
);

CREATE TABLE IF NOT EXISTS render_jobs (
    id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL,
    project_id TEXT,
    track_id TEXT,
    payload TEXT NOT NULL DEFAULT '{}',
    position INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_render_jobs_position ON render_jobs(position);

CREATE TABLE IF NOT EXISTS render_job_items (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    target_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    FOREIGN KEY (job_id) REFERENCES render_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS render_job_attempts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    status TEXT NOT NULL,
    error TEXT,
    FOREIGN KEY (job_id) REFERENCES render_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS render_job_metrics (
    attempt_id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    planning_ms INTEGER,
    total_wall_ms INTEGER,
    stage_metrics TEXT NOT NULL DEFAULT '{}',
    state_counts TEXT NOT NULL DEFAULT '{}',
    bytes_reused INTEGER NOT NULL DEFAULT 0,
    bytes_read INTEGER NOT NULL DEFAULT 0,
    bytes_written INTEGER NOT NULL DEFAULT 0,
    digest_ms INTEGER NOT NULL DEFAULT 0,
    validation_ms INTEGER NOT NULL DEFAULT 0,
    lease_wait_ms INTEGER NOT NULL DEFAULT 0,
    planned_actual TEXT NOT NULL DEFAULT '{}',
    FOREIGN KEY (job_id) REFERENCES render_jobs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_render_job_metrics_job ON render_job_metrics(job_id);

CREATE TABLE IF NOT EXISTS render_job_events (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    event_type TEXT NOT NULL,
    message TEXT,
    FOREIGN KEY (job_id) REFERENCES render_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS render_job_artifacts (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL,
    item_id TEXT,
    path TEXT NOT NULL,
    kind TEXT NOT NULL,
    FOREIGN KEY (job_id) REFERENCES render_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS nimbrel_proposals (
    id TEXT PRIMARY KEY,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS nimbrel_proposal_feedback (
    id TEXT PRIMARY KEY,
    proposal_id TEXT NOT NULL UNIQUE,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    resolved_at INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'rejected', 'dismissed')),
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_nimbrel_proposal_feedback_target
    ON nimbrel_proposal_feedback(target_type, target_id, resolved_at);

CREATE TABLE IF NOT EXISTS copy_naturalization_revisions (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    run_id TEXT NOT NULL,
    line_id TEXT NOT NULL,
    source TEXT NOT NULL,
    original_text TEXT NOT NULL,
    applied_text TEXT NOT NULL,
    candidates_json TEXT NOT NULL DEFAULT '[]',
    protected_facts_json TEXT NOT NULL DEFAULT '[]',
    findings_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'applied',
    review_status TEXT NOT NULL DEFAULT 'unreviewed',
    review_note TEXT,
    reviewed_at INTEGER,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_copy_naturalization_revisions_line
    ON copy_naturalization_revisions(project_id, line_id, created_at DESC);

CREATE TABLE IF NOT EXISTS hyperframes_drafts (
    id TEXT PRIMARY KEY,
    composition_id TEXT NOT NULL,
    composition_name TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS hyperframes_draft_versions (
    id TEXT PRIMARY KEY,
    draft_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_hyperframes_draft_versions_draft_id
    ON hyperframes_draft_versions(draft_id, created_at DESC);

CREATE TABLE IF NOT EXISTS hyperframes_render_state (
    composition_id TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'idle',
    output_path TEXT,
    error TEXT,
    started_at REAL,
    pid INTEGER
);

CREATE TABLE IF NOT EXISTS hyperframes_render_history (
    id TEXT PRIMARY KEY,
    composition_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL,
    output_path TEXT,
    error TEXT,
    variables TEXT NOT NULL DEFAULT '{}',
    brand_snapshot TEXT NOT NULL DEFAULT '{}',
    block_name TEXT NOT NULL DEFAULT '',
    input_digest TEXT,
    output_digest TEXT,
    size_bytes INTEGER,
    duration_sec REAL
);

CREATE TABLE IF NOT EXISTS music_tracks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'Untitled Track',
    scope TEXT NOT NULL DEFAULT 'library',
    asset_type TEXT NOT NULL DEFAULT 'track',
    project_id TEXT,
    source_track_id TEXT,
    source_composition_id TEXT,
    source_version_id TEXT,
    genre TEXT,
    mood TEXT,
    bpm INTEGER,
    duration REAL,
    model TEXT,
    guidance_scale REAL,
    prompt TEXT,
    avoid TEXT,
    status TEXT NOT NULL DEFAULT 'idle',
    mastering_status TEXT NOT NULL DEFAULT 'idle',
    seed INTEGER,
    lock_seed INTEGER NOT NULL DEFAULT 0,
    file_path TEXT,
    draft_file_path TEXT,
    mastered_file_path TEXT,
    error TEXT,
    versions TEXT NOT NULL DEFAULT '[]',
    stems TEXT NOT NULL DEFAULT '[]',
    instrument_tracks TEXT NOT NULL DEFAULT '[]',
    warp_markers TEXT NOT NULL DEFAULT '[]',
    arrangement TEXT NOT NULL DEFAULT '{}',
    mastering_settings TEXT NOT NULL DEFAULT '{}',
    analysis_status TEXT NOT NULL DEFAULT 'idle',
    quality_report TEXT NOT NULL DEFAULT '{}',
    key TEXT,
    key_mode TEXT,
    reference_analysis TEXT NOT NULL DEFAULT '{}',
    preset_name TEXT,
    rating INTEGER,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS music_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    genre TEXT NOT NULL,
    mood TEXT NOT NULL,
    bpm INTEGER,
    energy TEXT,
    prompt TEXT NOT NULL,
    avoid TEXT,
    settings TEXT NOT NULL DEFAULT '{}',
    builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS video_templates (
    id TEXT NOT NULL,
    version INTEGER NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    data TEXT NOT NULL DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT,
    PRIMARY KEY (id, version)
);
)SQL";

}  // namespace

// The view covers a string literal, so it stays valid for the life of the process and the caller
// frees nothing. It holds many statements, and sqlite3_prepare_v2 compiles just the first of a
// text, so the caller must run it to the end. hyperframes_sfx_mappings may name media_assets
// before that table is created, because SQLite looks up a foreign key's parent when rows change,
// not at CREATE TABLE. Deleting a project cascades to capture_markers, which declares the key, but
// not to render_history, which has a project_id without one. Tables with CHECK (id = 1) hold at
// most one row: inserting id 2 fails.
std::string_view schema_script() { return SCHEMA_SQL; }

}  // namespace server
