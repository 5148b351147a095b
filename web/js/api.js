// The router's local API, same origin. A reply that arrives is returned
// whatever its status code; only a missing or unreadable answer throws.

export class LinkError extends Error {}

export async function call(route, body = {}, { query = '', timeout = 10000 } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeout);
  try {
    const rsp = await fetch(`/route/${route}${query}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: ctl.signal,
      cache: 'no-store',
    });
    if (!rsp.ok) throw new LinkError(`HTTP ${rsp.status}`);
    return await rsp.json();
  } catch (e) {
    throw e instanceof LinkError ? e : new LinkError(e.message);
  } finally {
    clearTimeout(timer);
  }
}

// A static file of the console (the game list, the version).
export async function file(path) {
  const rsp = await fetch(path, { cache: 'no-cache' });
  if (!rsp.ok) throw new LinkError(`HTTP ${rsp.status}`);
  return rsp.json();
}
