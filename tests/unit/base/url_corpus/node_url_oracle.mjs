// Parses every case of the URL corpus with Node's URL class (the WHATWG URL Standard) and writes
// the results that the C++ parser must reproduce.
// Usage: node node_url_oracle.mjs <cases.json> <results.json>
import { readFileSync, writeFileSync } from 'node:fs';

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash', 'origin'];

function describe(url) {
  return Object.fromEntries(fields.map((field) => [field, url[field]]));
}

function parse(input) {
  try {
    return describe(new URL(input));
  } catch {
    return null;
  }
}

function withPathname(input, pathname) {
  try {
    const url = new URL(input);
    url.pathname = pathname;
    return describe(url);
  } catch {
    return null;
  }
}

function codePointLabel(codePoint) {
  return 'U+' + codePoint.toString(16).toUpperCase().padStart(4, '0');
}

function parseCodePoint(text) {
  if (!/^U\+[0-9A-F]{4,6}$/.test(text)) throw new Error(`bad code point ${text}`);
  return Number.parseInt(text.slice(2), 16);
}

// "U+00AA" or "U+00B2..U+00B3" to a list of code points.
function expandRanges(ranges) {
  const codePoints = new Set();
  for (const range of ranges) {
    const [first, last = first] = range.split('..').map(parseCodePoint);
    for (let codePoint = first; codePoint <= last; codePoint += 1) codePoints.add(codePoint);
  }
  return codePoints;
}

const [casesPath, resultsPath] = process.argv.slice(2);
if (!casesPath || !resultsPath) {
  console.error('usage: node node_url_oracle.mjs <cases.json> <results.json>');
  process.exit(2);
}
const corpus = JSON.parse(readFileSync(casesPath, 'utf8'));
const results = [];
const seen = new Set();

function add(entry) {
  const key = JSON.stringify([entry.input, entry.pathname ?? null]);
  if (seen.has(key)) throw new Error(`case listed twice: ${key}`);
  seen.add(key);
  results.push(entry);
}

// Inputs on which our parser differs from Node on purpose: "refused" (Node accepts, ours refuses)
// or "standard" (Node's parser departs from the URL Standard; ours gives the standard's href).
const exceptions = new Map();
for (const group of corpus.refused_by_our_parser) {
  for (const input of group.inputs) exceptions.set(input, { expect: 'refused', reason: group.reason });
}
for (const group of corpus.node_departs_from_standard) {
  for (const [input, href] of Object.entries(group.cases)) {
    exceptions.set(input, { expect: 'standard', reason: group.reason, href });
  }
}
const used = new Set();
function expectation(input, sweepReason) {
  const exception = exceptions.get(input);
  if (exception) {
    used.add(input);
    return exception;
  }
  return sweepReason ? { expect: 'refused', reason: sweepReason } : { expect: 'same' };
}

for (const [group, inputs] of Object.entries(corpus.inputs)) {
  for (const input of inputs) add({ group, input, ...expectation(input), node: parse(input) });
}

for (const sweep of corpus.sweeps) {
  const [first, last] = sweep.range.map(parseCodePoint);
  const refusedCodePoints = new Map();
  for (const group of sweep.refused_by_our_parser ?? []) {
    for (const codePoint of expandRanges(group.code_points)) refusedCodePoints.set(codePoint, group.reason);
  }
  for (let codePoint = first; codePoint <= last; codePoint += 1) {
    if (codePoint >= 0xd800 && codePoint <= 0xdfff) continue;
    const character = String.fromCodePoint(codePoint);
    const input = sweep.template.replaceAll('{}', character);
    if (seen.has(JSON.stringify([input, null]))) continue;  // listed by hand already
    add({
      group: `${sweep.name} ${codePointLabel(codePoint)}`,
      input,
      ...expectation(input, refusedCodePoints.get(codePoint)),
      node: parse(input),
    });
  }
}

// Deterministic pseudo-random compositions of tricky pieces (mulberry32).
function randomSource(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const compositions = corpus.random_compositions;
const random = randomSource(compositions.seed);
const pick = (list) => list[Math.floor(random() * list.length)];
for (let index = 0; index < compositions.count; index += 1) {
  let input = pick(compositions.schemes);
  const pieces = 1 + Math.floor(random() * compositions.max_pieces);
  for (let piece = 0; piece < pieces; piece += 1) input += pick(compositions.pieces);
  if (seen.has(JSON.stringify([input, null]))) continue;
  add({ group: `random composition ${index}`, input, ...expectation(input), node: parse(input) });
}

for (const { url, pathname } of corpus.pathname_setter) {
  add({ group: 'pathname setter', input: url, pathname, expect: 'same', node: withPathname(url, pathname) });
}

for (const input of exceptions.keys()) {
  if (!used.has(input)) throw new Error(`exception for an input that is not in the corpus: ${JSON.stringify(input)}`);
}

writeFileSync(resultsPath, JSON.stringify({ node: process.version, cases: results }, null, 1) + '\n');
