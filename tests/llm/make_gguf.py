#!/usr/bin/env python3
"""Writes a small llama-architecture model with random weights as GGUF.

The text it generates is gibberish, but every step an inference engine takes
with a real model (loading, the chat template, tokenizing, sampling, grammar
constrained decoding) runs on it. Weights are seeded, so the same arguments
give the same file.

    make_gguf.py OUT.gguf [--layers N] [--embd N] [--ff N] [--heads N] [--seed N]
"""
import argparse
import random
import struct
import sys
from array import array

# GGUF value types.
T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9
GGML_F32 = 0
ALIGN = 32

# The tokenizer's token kinds.
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def vocabulary():
    """Control tokens, every byte (so any text can be spelt) and the printable
    ASCII characters as pieces of their own."""
    tokens = [("<unk>", UNKNOWN), ("<s>", CONTROL), ("</s>", CONTROL),
              ("<|im_start|>", CONTROL), ("<|im_end|>", CONTROL)]
    tokens += [("<0x%02X>" % b, BYTE) for b in range(256)]
    tokens.append(("\u2581", NORMAL))  # the word-start marker alone: a space
    for c in range(0x21, 0x7f):
        tokens.append((chr(c), NORMAL))
        tokens.append(("\u2581" + chr(c), NORMAL))
    return tokens


def w_str(out, s):
    b = s.encode("utf-8")
    out += struct.pack("<Q", len(b)) + b


def w_kv(out, key, vtype, value):
    w_str(out, key)
    out += struct.pack("<I", vtype)
    w_val(out, vtype, value)


def w_val(out, vtype, value):
    if vtype == T_UINT32:
        out += struct.pack("<I", value)
    elif vtype == T_INT32:
        out += struct.pack("<i", value)
    elif vtype == T_FLOAT32:
        out += struct.pack("<f", value)
    elif vtype == T_BOOL:
        out += struct.pack("<B", 1 if value else 0)
    elif vtype == T_STRING:
        w_str(out, value)
    elif vtype == T_ARRAY:
        etype, items = value
        out += struct.pack("<IQ", etype, len(items))
        if etype == T_FLOAT32:
            out += array("f", items).tobytes()
        elif etype == T_INT32:
            out += array("i", items).tobytes()
        else:
            for item in items:
                w_val(out, etype, item)
    else:
        raise ValueError(vtype)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--embd", type=int, default=64)
    ap.add_argument("--ff", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--ctx", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    tokens = vocabulary()
    n_vocab = len(tokens)
    rng = random.Random(a.seed)

    # (name, dims innermost first)
    tensors = [("token_embd.weight", (a.embd, n_vocab))]
    for i in range(a.layers):
        p = "blk.%d." % i
        tensors += [
            (p + "attn_norm.weight", (a.embd,)),
            (p + "attn_q.weight", (a.embd, a.embd)),
            (p + "attn_k.weight", (a.embd, a.embd)),
            (p + "attn_v.weight", (a.embd, a.embd)),
            (p + "attn_output.weight", (a.embd, a.embd)),
            (p + "ffn_norm.weight", (a.embd,)),
            (p + "ffn_gate.weight", (a.embd, a.ff)),
            (p + "ffn_up.weight", (a.embd, a.ff)),
            (p + "ffn_down.weight", (a.ff, a.embd)),
        ]
    tensors += [("output_norm.weight", (a.embd,)), ("output.weight", (a.embd, n_vocab))]

    kv = [
        ("general.architecture", T_STRING, "llama"),
        ("general.name", T_STRING, "kivo-test-random"),
        ("general.alignment", T_UINT32, ALIGN),
        ("llama.context_length", T_UINT32, a.ctx),
        ("llama.embedding_length", T_UINT32, a.embd),
        ("llama.block_count", T_UINT32, a.layers),
        ("llama.feed_forward_length", T_UINT32, a.ff),
        ("llama.attention.head_count", T_UINT32, a.heads),
        ("llama.attention.head_count_kv", T_UINT32, a.heads),
        ("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5),
        ("llama.rope.dimension_count", T_UINT32, a.embd // a.heads),
        ("llama.vocab_size", T_UINT32, n_vocab),
        ("tokenizer.ggml.model", T_STRING, "llama"),
        ("tokenizer.ggml.tokens", T_ARRAY, (T_STRING, [t for t, _ in tokens])),
        ("tokenizer.ggml.scores", T_ARRAY, (T_FLOAT32, [-float(i) for i in range(n_vocab)])),
        ("tokenizer.ggml.token_type", T_ARRAY, (T_INT32, [k for _, k in tokens])),
        ("tokenizer.ggml.unknown_token_id", T_UINT32, 0),
        ("tokenizer.ggml.bos_token_id", T_UINT32, 1),
        ("tokenizer.ggml.eos_token_id", T_UINT32, 4),
        ("tokenizer.ggml.add_bos_token", T_BOOL, True),
        ("tokenizer.ggml.add_eos_token", T_BOOL, False),
        ("tokenizer.chat_template", T_STRING, CHAT_TEMPLATE),
    ]

    head = bytearray(b"GGUF")
    head += struct.pack("<IQQ", 3, len(tensors), len(kv))
    for key, vtype, value in kv:
        w_kv(head, key, vtype, value)
    offset = 0
    sizes = []
    for name, dims in tensors:
        w_str(head, name)
        head += struct.pack("<I", len(dims))
        for d in dims:
            head += struct.pack("<Q", d)
        head += struct.pack("<IQ", GGML_F32, offset)
        n = 1
        for d in dims:
            n *= d
        sizes.append(n)
        offset += (n * 4 + ALIGN - 1) // ALIGN * ALIGN
    head += b"\0" * (-len(head) % ALIGN)

    with open(a.out, "wb") as f:
        f.write(head)
        for (name, dims), n in zip(tensors, sizes):
            if name.endswith("norm.weight"):
                data = array("f", [1.0]) * n
            else:
                # One block of random values, tiled: large models are
                # written in seconds, and the engine's work is the same.
                scale = 0.5 if name == "token_embd.weight" else 1.0 / (dims[0] ** 0.5)
                block = array("f", (rng.gauss(0.0, scale) for _ in range(min(n, 1 << 16))))
                data = block * (n // len(block)) + block[: n % len(block)]
            b = data.tobytes()
            f.write(b + b"\0" * (-len(b) % ALIGN))
    return 0


if __name__ == "__main__":
    sys.exit(main())
