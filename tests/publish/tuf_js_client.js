// An independent TUF client: tuf-js refreshes one channel's metadata from its
// trusted root and downloads one target through it.
// node tuf_js_client.js MODULES METADATA_URL TARGETS_URL ROOT_FILE WORK_DIR TARGET_PATH
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, metadataBaseUrl, targetBaseUrl, rootFile, work, targetPath] = process.argv.slice(2);
const { Updater } = require(path.join(modules, 'node_modules', 'tuf-js'));

async function main() {
  const metadataDir = path.join(work, 'metadata');
  const targetDir = path.join(work, 'targets');
  fs.mkdirSync(metadataDir, { recursive: true });
  fs.mkdirSync(targetDir, { recursive: true });
  fs.copyFileSync(rootFile, path.join(metadataDir, 'root.json'));
  const updater = new Updater({ metadataBaseUrl, targetBaseUrl, metadataDir, targetDir });
  await updater.refresh();
  const info = await updater.getTargetInfo(targetPath);
  if (!info) throw new Error('no target ' + targetPath);
  const file = await updater.downloadTarget(info, path.join(targetDir, 'downloaded'));
  console.log(file);
}

main().catch((error) => {
  console.error(error && error.message ? error.message : String(error));
  process.exit(1);
});
