import { Tokenizer } from "@huggingface/tokenizers";
import fs from "fs";
const tj = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const tok = new Tokenizer(tj, {});
const texts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const out = texts.map(t => tok.encode(t).ids);
console.log(JSON.stringify(out));
