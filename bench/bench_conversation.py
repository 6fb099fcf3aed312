"""Conversation pruning: a 2,000-block agent transcript of real text (the
standard library's docstrings as user and assistant turns, its code as tool
results) pruned to a quarter of its tokens by py_prune_conversation, against
LangChain's trim_messages keeping the last messages under the same budget
(same per-message token counts: the library's approximate counter), in the
same run. Besides time, each side's output is measured by how much of the
transcript's distinct content it keeps: the share of distinct words, and of
distinct word pairs, that still appear in the text handed to the model."""

import ast
import re

import corvane_core

from common import Table, best_seconds, read_text, stdlib_py_files

BLOCKS = 2000
CODE_BYTES = 2048
WORD = re.compile(r"\w+")


def docstrings():
    """Docstrings of the standard library, longest paragraphs first per file."""
    for path in stdlib_py_files():
        try:
            tree = ast.parse(read_text(path))
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc and len(doc) > 80:
                    yield doc, path


def code_pieces():
    """Pieces of standard-library code of at most CODE_BYTES, cut at line ends."""
    for path in stdlib_py_files():
        current, used = [], 0
        for line in read_text(path).splitlines(keepends=True):
            if current and used + len(line) > CODE_BYTES:
                yield "".join(current), path
                current, used = [], 0
            current.append(line)
            used += len(line)
        if current:
            yield "".join(current), path


def transcript():
    """(role, content, tool_name) per block: a user question, the agent's
    reasoning every third turn, a tool call reading a file, the file's code
    as the tool's result, and the agent's answer."""
    docs, code = docstrings(), code_pieces()
    blocks = [("system", "You are a coding agent working on the Python standard library.", None)]
    turn = 0
    while len(blocks) < BLOCKS:
        question, path = next(docs)
        answer, _ = next(docs)
        piece, piece_path = next(code)
        blocks.append(("user", f"About {path.name}: {question}", None))
        if turn % 3 == 0:
            blocks.append(("assistant", f"<thinking>\nThe user asks about {path.stem}.\n"
                                        f"I should read {piece_path.name} first.\n</thinking>", None))
        blocks.append(("assistant", f"read_file {piece_path}", "read_file"))
        blocks.append(("tool", piece, "read_file"))
        blocks.append(("assistant", answer, None))
        turn += 1
    return blocks[:BLOCKS]


def words(text):
    return set(WORD.findall(text))


def pairs(text):
    w = WORD.findall(text)
    return set(zip(w, w[1:]))


def main():
    from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage, trim_messages
    from langchain_core.messages.utils import count_tokens_approximately

    blocks = transcript()
    messages = []
    for k, (role, content, tool) in enumerate(blocks):
        if role == "system":
            messages.append(SystemMessage(content))
        elif role == "user":
            messages.append(HumanMessage(content))
        elif role == "tool":
            messages.append(ToolMessage(content, tool_call_id=f"call{k - 1}", name=tool))
        elif tool is not None:
            messages.append(AIMessage(content, tool_calls=[{"name": tool, "args": {"path": content[10:]},
                                                             "id": f"call{k}"}]))
        else:
            messages.append(AIMessage(content))
    # Both sides count every message's tokens the same way.
    tokens = [count_tokens_approximately([m]) for m in messages]
    dicts = [{"index": k, "role": role, "content": content, "token_count": tokens[k], "timestamp": float(k),
              **({"tool_name": tool} if tool else {})}
             for k, (role, content, tool) in enumerate(blocks)]
    total = sum(tokens)
    budget = total // 4
    nbytes = sum(len(c.encode("utf-8", "surrogatepass")) for _, c, _ in blocks)

    prune = corvane_core.py_prune_conversation
    compress = corvane_core.py_compress_block
    level_names = {"Verbatim": "verbatim", "Skeleton": "skeleton", "Digest": "digest", "Fingerprint": "fingerprint"}

    def ours():
        return prune(dicts, budget, 0.01, 4)

    def ours_rendered():
        import json
        result = json.loads(prune(dicts, budget, 0.01, 4))
        return [compress(d["role"], d["content"], d["token_count"], level_names[level], d.get("tool_name"))
                for d, (_, level) in zip(dicts, result["assignments"])]

    def peer():
        return trim_messages(messages, max_tokens=budget, token_counter="approximate", strategy="last",
                             include_system=True, start_on="human")

    ours_s = best_seconds(ours, 7)
    rendered_s = best_seconds(ours_rendered, 5)
    peer_s = best_seconds(peer, 5)

    import json
    result = json.loads(ours())
    rendered = ours_rendered()
    ours_tokens = sum(count_tokens_approximately([m.model_copy(update={"content": text})])
                      for m, text in zip(messages, rendered))
    kept = peer()
    all_text = "\n".join(c for _, c, _ in blocks)
    all_words, all_pairs = words(all_text), pairs(all_text)
    ours_text = "\n".join(rendered)
    peer_text = "\n".join(m.content for m in kept)
    ours_words = len(words(ours_text) & all_words) / len(all_words)
    peer_words = len(words(peer_text) & all_words) / len(all_words)
    ours_pairs = len(pairs(ours_text) & all_pairs) / len(all_pairs)
    peer_pairs = len(pairs(peer_text) & all_pairs) / len(all_pairs)

    t = Table(f"conversation pruning, {len(blocks):,} blocks, {nbytes / 1e6:.1f} MB, {total:,} tokens "
              f"to a budget of {budget:,}")
    t.add("py_prune_conversation", f"{ours_s * 1e3:,.1f} ms", f"trim_messages {peer_s * 1e3:,.1f} ms",
          f"{peer_s / ours_s:,.1f}x", "one call, best of 7 / 5")
    t.add("prune + render every block", f"{rendered_s * 1e3:,.1f} ms", f"trim_messages {peer_s * 1e3:,.1f} ms",
          f"{peer_s / rendered_s:,.1f}x", "prune, then py_compress_block per block, best of 5")
    t.add("distinct words kept", f"{ours_words:.1%}", f"{peer_words:.1%}", f"{ours_words / peer_words:.2f}x",
          f"of {len(all_words):,} in the transcript")
    t.add("distinct word pairs kept", f"{ours_pairs:.1%}", f"{peer_pairs:.1%}", f"{ours_pairs / peer_pairs:.2f}x",
          f"of {len(all_pairs):,} in the transcript")
    t.add("tokens after", f"{ours_tokens:,} ({result['blocks_compressed']:,} blocks compressed)",
          f"{sum(count_tokens_approximately([m]) for m in kept):,} ({len(kept):,} messages kept)",
          "", f"budget {budget:,}")
    t.print()
    print("ratio: peer time / our time (goal: at least 10x); kept content: ours / peer")


if __name__ == "__main__":
    main()
