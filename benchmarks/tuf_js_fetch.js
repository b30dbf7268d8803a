// The tuf-js side of benchmarks/end_to_end.sh: what a client built on tuf-js
// would do with the same repository. It refreshes the channel's metadata
// from the trusted root, downloads the release document through it, then
// fetches each file the release lists from objects/<sha256>, hashing while it
// writes, and refuses a file whose length or digest differs.
// node tuf_js_fetch.js MODULES REPOSITORY_URL CHANNEL ROOT_FILE WORK_DIR
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const { pipeline } = require('stream/promises');
const { Transform } = require('stream');

const [modules, repositoryUrl, channel, rootFile, work] = process.argv.slice(2);
const { Updater } = require(path.join(modules, 'node_modules', 'tuf-js'));

// One kept-alive connection for all objects, as the engine uses.
const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });

function get(url) {
  return new Promise((resolve, reject) => {
    https.get(url, { agent }, (response) => {
      if (response.statusCode !== 200) {
        response.resume();
        reject(new Error(`${url}: HTTP ${response.statusCode}`));
      } else {
        resolve(response);
      }
    }).on('error', reject);
  });
}

async function fetchObject(file, destination) {
  const hash = crypto.createHash('sha256');
  let length = 0;
  const hashing = new Transform({
    transform(chunk, _encoding, done) {
      hash.update(chunk);
      length += chunk.length;
      done(null, chunk);
    },
  });
  fs.mkdirSync(path.dirname(destination), { recursive: true });
  await pipeline(await get(`${repositoryUrl}objects/${file.sha256}`), hashing, fs.createWriteStream(destination));
  if (length !== file.size || hash.digest('hex') !== file.sha256) throw new Error(`${file.path}: digest mismatch`);
}

async function main() {
  const metadataDir = path.join(work, 'metadata');
  const targetDir = path.join(work, 'targets');
  fs.mkdirSync(metadataDir, { recursive: true });
  fs.mkdirSync(targetDir, { recursive: true });
  fs.copyFileSync(rootFile, path.join(metadataDir, 'root.json'));
  const updater = new Updater({
    metadataBaseUrl: `${repositoryUrl}metadata/${channel}/`,
    targetBaseUrl: `${repositoryUrl}targets/`,
    metadataDir,
    targetDir,
  });
  await updater.refresh();
  const info = await updater.getTargetInfo(`${channel}/release.json`);
  if (!info) throw new Error('no release document');
  const release = JSON.parse(fs.readFileSync(await updater.downloadTarget(info, path.join(targetDir, 'release.json'))));
  for (const file of release.files) await fetchObject(file, path.join(work, 'files', file.path));
  agent.destroy();
}

main().catch((error) => {
  console.error(error && error.message ? error.message : String(error));
  process.exit(1);
});
