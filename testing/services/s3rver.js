// Runs the local S3 server (it checks SigV4 signatures) until killed.
// Usage: node s3rver.js <port> <data-dir> [bucket ...]
const S3rver = require(process.env.ORVANE_NODE_MODULES + '/@20minutes/s3rver');
const [port, directory, ...buckets] = process.argv.slice(2);
new S3rver({
  port: Number(port),
  address: '127.0.0.1',
  directory,
  silent: true,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
})
  .run()
  .then((addr) => console.log(`s3rver listening on ${addr.address}:${addr.port}`))
  .catch((err) => {
    console.error(err);
    process.exit(1);
  });
