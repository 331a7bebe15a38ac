// A small static server of the built page on 127.0.0.1, answering like the desktop's own asset
// serving: unknown paths get the page shell, HTML pages get the release content security policy.

import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';

export const DIST = process.env.TAVREN_FRONTEND_DIST ?? path.resolve(__dirname, '../../dist');

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

/** The release policy with the page's own origin for its calls and the bundle's hash as script source. */
export async function contentSecurityPolicy(): Promise<string> {
  const bundle = await readFile(path.join(DIST, 'assets/index-Cx7EdOvn.js'));
  const hash = `'sha256-${createHash('sha256').update(bundle).digest('base64')}'`;
  return [
    "default-src 'self'",
    "img-src 'self' data:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self'",
    "connect-src 'self'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'none'",
    "media-src 'none'",
    "worker-src 'none'",
    `script-src 'self' ${hash}`,
  ].join('; ');
}

export type IpcHandler = (request: IncomingMessage, response: ServerResponse) => boolean;

export interface PageServer {
  origin: string;
  /** Every path that was asked for, in order. */
  requests: string[];
  /** Answers the /__ipc/ paths when set; the page's static files otherwise. */
  ipc: IpcHandler | null;
  /** Replaces the page shell, for tests of a broken page. */
  indexOverride: string | null;
  close(): Promise<void>;
}

async function lookup(requestPath: string): Promise<{ file: string; body: Buffer } | null> {
  const clean = decodeURIComponent(requestPath.replace(/\/$/, '')).replace(/^\//, '') || 'index.html';
  for (const candidate of [clean, `${clean}.html`, `${clean}/index.html`, 'index.html']) {
    const file = path.resolve(DIST, candidate);
    if (!file.startsWith(DIST + path.sep)) continue;
    try {
      return { file, body: await readFile(file) };
    } catch {
      // try the next candidate
    }
  }
  return null;
}

export async function startPageServer(): Promise<PageServer> {
  const policy = await contentSecurityPolicy();
  const state: PageServer = {
    origin: '',
    requests: [],
    ipc: null,
    indexOverride: null,
    close: async () => undefined,
  };
  const server: Server = createServer((request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    state.requests.push(url.pathname + url.search);
    if (url.pathname.startsWith('/__ipc/')) {
      if (!state.ipc?.(request, response)) {
        response.writeHead(404).end();
      }
      return;
    }
    void lookup(url.pathname).then((found) => {
      if (!found) {
        response.writeHead(404).end();
        return;
      }
      const type = CONTENT_TYPES[path.extname(found.file)] ?? 'application/octet-stream';
      const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      let body: Buffer | string = found.body;
      if (type.startsWith('text/html')) {
        headers['Content-Security-Policy'] = policy;
        if (state.indexOverride !== null) body = state.indexOverride;
      }
      response.writeHead(200, headers).end(body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  state.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return state;
}
