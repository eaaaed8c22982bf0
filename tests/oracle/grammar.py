"""Reference scanner for generated feature names, written the plain Python way.

Marker characters after the first are read without a bound check and an unbalanced
closing marker pops an empty list: malformed names fail with the interpreter's own
IndexError texts, which the compiled parser must reproduce.
"""


def split_features(key):
    left, right, sep1, sep2 = 0, 0, -1, -1
    stack, left_count, i = [], 0, 0
    while i < len(key):
        if key[i] == "#" and key[i + 1] == "#" and key[i + 2] == "#":
            left_count += 1
            if left_count == 1:
                left = i
            stack.append(i)
            i += 3
        elif key[i] == "$" and key[i + 1] == "$" and key[i + 2] == "$":
            stack.pop()
            if not stack:
                right = i
            i += 3
        elif key[i] == "|" and key[i + 1] == "|" and key[i + 2] == "|" and len(stack) == 1:
            if sep1 < 0:
                sep1 = i
            else:
                sep2 = i
            i += 1
        else:
            i += 1
    if sep2 < 0 and sep1 != -1:
        return [key[:left], key[left + 3:sep1], key[sep1 + 3:right]]
    if sep2 < 0:
        return [key[:left], key[left + 3:right]]
    return [key[:left], key[left + 3:sep1], key[sep1 + 3:sep2], key[sep2 + 3:right]]
