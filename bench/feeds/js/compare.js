#!/usr/bin/env node
// Measures the JavaScript feed parsers and sfeed on the same documents as feed_reader_bench and
// prints, as JSON, their throughput in MB/s (one core, single-threaded).
//
//   node compare.js CORPUS_XML_LIST_FILE LARGE_RSS_FILE
// The list file holds one document path per line. Input bytes count as read from disk; the
// JavaScript parsers get the documents already decoded to strings, so decoding is not timed.
'use strict';

const fs = require('fs');
const { spawnSync } = require('child_process');
const { parseFeed } = require('@rowanmanning/feed-parser');
const FeedMe = require('feedme');

const kMinSeconds = 2;

// Touches what tavrin reads, so that lazy parsers do the same work.
function useRowanmanning(text) {
  const feed = parseFeed(text);
  let n = (feed.title || '').length + (feed.description || '').length + (feed.url || '').length;
  n += feed.image ? 1 : 0;
  n += feed.published ? 1 : 0;
  for (const item of feed.items) {
    n += (item.title || '').length + (item.description || '').length;
    n += (item.content || '').length + (item.url || '').length;
    n += item.published ? 1 : 0;
    n += item.updated ? 1 : 0;
  }
  return n;
}

function useFeedme(text) {
  const parser = new FeedMe(true);
  let failed = false;
  parser.on('error', () => { failed = true; });
  parser.write(text);
  parser.end();
  return failed ? 0 : Object.keys(parser.done() || {}).length;
}

function useSfeed(buffer) {
  const result = spawnSync('sfeed', [], { input: buffer, stdio: ['pipe', 'ignore', 'ignore'] });
  if (result.error) throw result.error;
  return result.status;
}

// Seconds per round over `inputs`, and the number of documents the parser rejected.
function measure(parse, inputs) {
  let failures = 0;
  for (const input of inputs) {
    try { parse(input); } catch (e) { failures++; }
  }
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (rounds < 3 || elapsed < kMinSeconds) {
    for (const input of inputs) {
      try { parse(input); } catch (e) { /* counted in the warm-up round */ }
    }
    rounds++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return { secondsPerRound: elapsed / rounds, failures };
}

function main() {
  const [listFile, largeFile] = process.argv.slice(2);
  if (!listFile || !largeFile) {
    console.error('usage: compare.js CORPUS_XML_LIST_FILE LARGE_RSS_FILE');
    process.exit(2);
  }
  const sets = {
    corpus: fs.readFileSync(listFile, 'utf8').split('\n').filter(Boolean).map((p) => fs.readFileSync(p)),
    large: [fs.readFileSync(largeFile)],
  };
  // sfeed starts one process per document: its start-up time, measured on an empty input, is
  // taken out so that the figure is its parsing speed.
  const spawn = measure(useSfeed, [Buffer.alloc(0)]).secondsPerRound;
  const out = { sfeedSpawnSeconds: spawn };
  for (const [name, buffers] of Object.entries(sets)) {
    const bytes = buffers.reduce((sum, b) => sum + b.length, 0);
    const texts = buffers.map((b) => b.toString('utf8'));
    const mbps = (seconds) => bytes / 1e6 / seconds;
    const rowan = measure(useRowanmanning, texts);
    const feedme = measure(useFeedme, texts);
    const sfeed = measure(useSfeed, buffers);
    const sfeedParse = Math.max(sfeed.secondsPerRound - spawn * buffers.length, 1e-9);
    out[name] = {
      bytes,
      documents: buffers.length,
      '@rowanmanning/feed-parser': { mbps: mbps(rowan.secondsPerRound), failures: rowan.failures },
      feedme: { mbps: mbps(feedme.secondsPerRound), failures: feedme.failures },
      sfeed: { mbps: mbps(sfeedParse), mbpsWithStart: mbps(sfeed.secondsPerRound) },
    };
  }
  process.stdout.write(JSON.stringify(out, null, 2) + '\n');
}

main();
