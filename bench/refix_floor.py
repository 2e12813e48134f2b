"""refix_floor on a 300 KB report body full of near-misses and no adjustment
clause (the worst case: every pattern scans the whole reading text).

    PYTHONPATH=build/dev-<name>/pkg .venv/bin/python bench/refix_floor.py
"""
import statistics
import time

from velquin import _keyfiling as k

NEAR_MISSES = [
    "시가하락에 따른 주가 변동은 투자자가 유의하여야 합니다.",
    "전환가액이 낮은 경우 " + "그 밖의 사정을 고려하여 " * 10 + "새로운 전환가액.",
    "하향 조정된 가격은 공시합니다.",
    "최저 조정가액 산정 방법은 별도로 정합니다.",
    "전환가액의 100 분 기준으로 환산합니다.",
    "발행 당시 행사 가격 기준 조정 여부는 이사회가 정합니다.",
    "어떠한 경우에도 주식은 양도될 수 있다.",
    "시가 변동이 있더라도 별도의 조치는 없다.",
    "조정 한 번, 조정 두 번, 시가 산출 기준일.",
    "액면가액보다 높은 가격으로 발행합니다.",
    "교환 가액은 최초 교환가액의 약 칠십 퍼센트 수준입니다.",
]


def body(size):
    parts, n, i = [], 0, 0
    while n < size:
        s = NEAR_MISSES[i % len(NEAR_MISSES)] + f" 참고 {i} "
        parts.append(s)
        n += len(s.encode())
        i += 1
    return "".join(parts)


def main():
    text = "서식 앞부분 기타 투자판단에 참고할 사항 " + body(300_000)
    adjust = k.Entry(path=["8. 전환에 관한 사항", "전환가액 조정에 관한 사항"],
                     value="본 사채는 전환가액을 조정하는 경우 관련 법령과 이 계약에서 정하는 바에 따른다 " * 2, table=0)
    form = k.ParsedForm(doc_name="주요사항보고서(전환사채권발행결정)", entries=[adjust], text=text)
    result = k.refix_floor(form, None)
    times = []
    for _ in range(30):
        t0 = time.perf_counter()
        k.refix_floor(form, None)
        times.append(time.perf_counter() - t0)
    print(f"body {len(text.encode()) / 1e3:.0f} KB, {len(text)} characters; result source {result['source']!r}")
    print(f"refix_floor best {min(times) * 1e3:.2f} ms  median {statistics.median(times) * 1e3:.2f} ms  (goal <= 20 ms)")


if __name__ == "__main__":
    main()
