-- Tonvik hosted backend: the six public tables, their privileges and row-level security.
-- Apply once to a fresh project (SQL editor or psql as the database owner). Idempotent where Postgres allows.
-- The local backend (server/backend) enforces the same rules; keep the two in step.

create table if not exists public.system_logs (
  id          bigint generated always as identity primary key,
  created_at  timestamptz not null default now(),
  user_id     uuid references auth.users (id) on delete set null,
  platform    text,
  layer       text,
  severity    text,
  message     text
);

create table if not exists public.app_content (
  id          bigint generated always as identity primary key,
  key         text not null unique,
  content     text not null,
  updated_at  timestamptz not null default now()
);

create table if not exists public.license_agreements (
  id              bigint generated always as identity primary key,
  version_number  integer not null unique,
  title           text not null,
  content         text not null,
  created_at      timestamptz not null default now()
);

create table if not exists public.user_eula_acceptances (
  id                 uuid primary key default gen_random_uuid(),
  user_id            uuid not null references auth.users (id) on delete cascade,
  agreement_version  integer not null,
  accepted_at        timestamptz not null default now(),
  unique (user_id, agreement_version)
);

create table if not exists public.feedback_posts (
  id           uuid primary key default gen_random_uuid(),
  user_id      uuid not null references auth.users (id) on delete cascade,
  title        text not null,
  description  text not null default '',
  category     text not null default 'feature',
  status       text not null default 'open',
  created_at   timestamptz default now()
);

create table if not exists public.feedback_votes (
  id          uuid primary key default gen_random_uuid(),
  post_id     uuid not null references public.feedback_posts (id) on delete cascade,
  user_id     uuid not null references auth.users (id) on delete cascade,
  created_at  timestamptz not null default now(),
  unique (post_id, user_id)
);

create index if not exists feedback_votes_post_id_idx on public.feedback_votes (post_id);
create index if not exists user_eula_acceptances_user_id_idx on public.user_eula_acceptances (user_id);
create index if not exists system_logs_created_at_idx on public.system_logs (created_at);

-- Privileges. New projects grant everything on public tables to the API roles; start from nothing and
-- grant exactly what the client does. Column lists keep server-owned columns (ids, timestamps, the
-- post status) out of the client's reach. Nobody reads the event log through the API.
revoke all on table
  public.system_logs, public.app_content, public.license_agreements,
  public.user_eula_acceptances, public.feedback_posts, public.feedback_votes
from anon, authenticated;

grant insert (user_id, platform, layer, severity, message) on public.system_logs to anon, authenticated;
grant select on public.app_content, public.license_agreements to authenticated;
grant select on public.user_eula_acceptances to authenticated;
grant insert (user_id, agreement_version) on public.user_eula_acceptances to authenticated;
grant select on public.feedback_posts to authenticated;
grant insert (user_id, title, description, category) on public.feedback_posts to authenticated;
grant select, delete on public.feedback_votes to authenticated;
grant insert (post_id, user_id) on public.feedback_votes to authenticated;

-- Row-level security: a signed-in user writes only rows carrying their own id.
alter table public.system_logs enable row level security;
alter table public.app_content enable row level security;
alter table public.license_agreements enable row level security;
alter table public.user_eula_acceptances enable row level security;
alter table public.feedback_posts enable row level security;
alter table public.feedback_votes enable row level security;

drop policy if exists system_logs_insert_anon on public.system_logs;
create policy system_logs_insert_anon on public.system_logs
  for insert to anon with check (user_id is null);

drop policy if exists system_logs_insert_own on public.system_logs;
create policy system_logs_insert_own on public.system_logs
  for insert to authenticated with check (user_id is null or user_id = (select auth.uid()));

drop policy if exists app_content_read on public.app_content;
create policy app_content_read on public.app_content
  for select to authenticated using (true);

drop policy if exists license_agreements_read on public.license_agreements;
create policy license_agreements_read on public.license_agreements
  for select to authenticated using (true);

drop policy if exists user_eula_acceptances_read_own on public.user_eula_acceptances;
create policy user_eula_acceptances_read_own on public.user_eula_acceptances
  for select to authenticated using (user_id = (select auth.uid()));

drop policy if exists user_eula_acceptances_insert_own on public.user_eula_acceptances;
create policy user_eula_acceptances_insert_own on public.user_eula_acceptances
  for insert to authenticated with check (user_id = (select auth.uid()));

drop policy if exists feedback_posts_read on public.feedback_posts;
create policy feedback_posts_read on public.feedback_posts
  for select to authenticated using (true);

drop policy if exists feedback_posts_insert_own on public.feedback_posts;
create policy feedback_posts_insert_own on public.feedback_posts
  for insert to authenticated with check (user_id = (select auth.uid()));

drop policy if exists feedback_votes_read on public.feedback_votes;
create policy feedback_votes_read on public.feedback_votes
  for select to authenticated using (true);

drop policy if exists feedback_votes_insert_own on public.feedback_votes;
create policy feedback_votes_insert_own on public.feedback_votes
  for insert to authenticated with check (user_id = (select auth.uid()));

drop policy if exists feedback_votes_delete_own on public.feedback_votes;
create policy feedback_votes_delete_own on public.feedback_votes
  for delete to authenticated using (user_id = (select auth.uid()));
