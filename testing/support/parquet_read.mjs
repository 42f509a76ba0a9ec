// Reads a Parquet file with hyparquet, a reader independent of the engine
// that wrote it, and prints its columns and rows as one JSON document:
//   {"columns": [{"name", "physical", "logical"}], "rows": [[value, ...]]}
// Each value is null or a tagged text, exact for every type:
//   "n:<number>" integers and floats (JavaScript's shortest form; floats of
//   32 bits as the double they are), "bool:true", "s:<text>", "x:<hex bytes>",
//   "ts:<YYYY-MM-DDTHH:MM:SS.ffffff>" (the stored micros; the column's logical
//   type says whether they are UTC-adjusted), "d:<YYYY-MM-DD>".
// Usage: node parquet_read.mjs <node_modules folder> <file>
import path from 'node:path'
import { pathToFileURL } from 'node:url'

const [modules, file] = process.argv.slice(2)
const hp = await import(pathToFileURL(path.join(modules, 'hyparquet', 'src', 'node.js')).href)

const pad = (n, w) => String(n).padStart(w, '0')
function civil(micros) {
  const ms = micros / 1000n - (micros % 1000n < 0n ? 1n : 0n)
  const frac = ((micros % 1000000n) + 1000000n) % 1000000n
  const d = new Date(Number(ms))
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}T` +
    `${pad(d.getUTCHours(), 2)}:${pad(d.getUTCMinutes(), 2)}:${pad(d.getUTCSeconds(), 2)}.${pad(frac, 6)}`
}
const parsers = {
  timestampFromMilliseconds: (v) => ({ ts: civil(BigInt(v) * 1000n) }),
  timestampFromMicroseconds: (v) => ({ ts: civil(BigInt(v)) }),
  timestampFromNanoseconds: (v) => ({ ts: civil(BigInt(v) / 1000n) }),
  dateFromDays: (v) => ({ d: civil(BigInt(v) * 86400000000n).slice(0, 10) }),
  stringFromBytes: (b) => b && new TextDecoder().decode(b),
  jsonFromBytes: (b) => b && new TextDecoder().decode(b),
  geometryFromBytes: (b) => b,
  geographyFromBytes: (b) => b,
  uuidFromBytes: (b) => b,
}
function tag(v) {
  if (v === null || v === undefined) return null
  if (typeof v === 'number' || typeof v === 'bigint') return 'n:' + String(v)
  if (typeof v === 'boolean') return 'bool:' + v
  if (typeof v === 'string') return 's:' + v
  if (v instanceof Uint8Array) return 'x:' + Buffer.from(v).toString('hex')
  if (v.ts !== undefined) return 'ts:' + v.ts
  if (v.d !== undefined) return 'd:' + v.d
  return 'other:' + JSON.stringify(v)
}
function logical(el) {
  const l = el.logical_type
  if (!l) return el.converted_type ?? ''
  if (l.type === 'TIMESTAMP') return `TIMESTAMP(${l.unit},${l.isAdjustedToUTC ? 'UTC' : 'local'})`
  if (l.type === 'DECIMAL') return `DECIMAL(${l.precision},${l.scale})`
  if (l.type === 'INTEGER') return `INTEGER(${l.bitWidth},${l.isSigned ? 'signed' : 'unsigned'})`
  return l.type
}

const buf = await hp.asyncBufferFromFile(file)
const metadata = await hp.parquetMetadataAsync(buf)
const schema = hp.parquetSchema(metadata)
const columns = schema.children.map((c) => ({ name: c.element.name, physical: c.element.type, logical: logical(c.element) }))
const rows = []
await hp.parquetRead({
  file: buf, metadata, utf8: false, parsers, rowFormat: 'array',
  onComplete: (data) => { for (const r of data) rows.push(r.map(tag)) },
})
process.stdout.write(JSON.stringify({ columns, rows }) + '\n')
