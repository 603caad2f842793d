// Measures the WHATWG URL parser built into node on the same inputs as url_bench, for comparison:
//   node bench/url/url_bench.mjs [tests/data/url/urltestdata.json]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const file = process.argv[2] ?? join(here, '..', '..', 'tests', 'data', 'url', 'urltestdata.json');
const inputs = JSON.parse(readFileSync(file, 'utf8'))
    .filter((e) => typeof e === 'object')
    .map((e) => e.input);

let sink = 0;
function round(list) {
    for (const input of list) {
        try {
            sink += new URL(input).href.length;
        } catch {
            sink += 1;
        }
    }
}

function measure(list) {
    // Warm up so that the optimising compiler has settled before anything is timed.
    for (let i = 0; i < 1000; ++i) round(list);
    const rounds = 5;
    const iterations = 1000;
    const results = [];
    for (let r = 0; r < rounds; ++r) {
        const start = process.hrtime.bigint();
        for (let i = 0; i < iterations; ++i) round(list);
        results.push(Number(process.hrtime.bigint() - start) / (iterations * list.length));
    }
    results.sort((a, b) => a - b);
    return `${results[0].toFixed(1)} ns per URL (median ${results[Math.floor(rounds / 2)].toFixed(1)})`;
}

// A failing input costs a thrown exception in JavaScript, so the inputs that parse are measured apart too.
const valid = inputs.filter((input) => URL.canParse(input));
console.log(`node ${process.version}, new URL(input).href`);
console.log(`  all ${inputs.length} inputs: ${measure(inputs)}`);
console.log(`  the ${valid.length} inputs that parse: ${measure(valid)}`);
console.log(`  checksum ${sink}`);
