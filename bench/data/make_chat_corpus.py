#!/usr/bin/env python3
"""Writes chat_corpus.txt: ordinary Chinese group-chat messages, one per line (a line break
inside a message is written as the two characters \\n), made from templates and word lists
of everyday topics. Deterministic (fixed seed), so the corpus can be made again."""

import random

rng = random.Random(20270101)

people = ["我", "你", "他", "她", "我们", "你们", "大家", "群主", "老王", "小李", "室友", "同事", "老板", "我妈", "我爸",
          "领导", "班长", "老师", "学长", "表哥", "楼上", "楼下", "管理", "新人", "同学"]
foods = ["火锅", "烧烤", "奶茶", "炸鸡", "螺蛳粉", "麻辣烫", "饺子", "米线", "外卖", "咖啡", "蛋糕", "西瓜", "拉面", "煎饼",
         "小龙虾", "烤鸭", "汉堡", "包子", "红烧肉", "酸菜鱼"]
places = ["公司", "学校", "图书馆", "食堂", "地铁站", "商场", "公园", "医院", "机场", "火车站", "宿舍", "超市", "健身房",
          "电影院", "老家", "海边", "山上", "楼下", "群里", "办公室"]
games = ["王者", "原神", "吃鸡", "lol", "LOL", "我的世界", "炉石", "星露谷", "switch", "Steam", "dota", "麻将", "斗地主",
         "象棋", "狼人杀", "剧本杀", "蛋仔", "CSGO"]
things = ["手机", "电脑", "键盘", "耳机", "充电器", "快递", "雨伞", "钥匙", "作业", "论文", "报告", "代码", "PPT", "简历",
          "护照", "相机", "自行车", "显卡", "红包", "礼物", "机票", "车票", "文件", "照片", "视频"]
times = ["今天", "明天", "昨天", "刚才", "晚上", "早上", "中午", "周末", "下周", "上个月", "明年", "一会儿", "现在",
         "三点", "八点半", "十点", "五一", "国庆", "春节", "寒假"]
feel = ["好累", "好开心", "太难了", "笑死", "绝了", "有点慌", "好烦", "真香", "无语", "爱了", "懵了", "裂开", "稳了",
        "冲", "哈哈哈", "呜呜", "嘿嘿", "牛", "厉害", "离谱"]
verbs = ["吃", "买", "看", "玩", "写", "修", "找", "拿", "带", "寄", "充", "发", "交", "借", "还", "领", "抢", "加", "等",
         "改"]
ends = ["", "", "", "啊", "呀", "吧", "吗", "呢", "哈", "啦", "嘛", "哦", "了", "～", "…"]
punct = ["", "", "，", "。", "！", "？", "~", "...", "！！", "？？", " ", "、"]
emoji = ["", "", "", "", "😂", "👍", "🤣", "😭", "🙏", "[doge]", "[捂脸]", "😅", "❤️", "🎉", "☆", "✨"]
english = ["ok", "OK", "nice", "yyds", "emmm", "666", "gg", "bug", "deadline", "wifi", "app", "vip", "B站", "QQ音乐",
           "iPhone", "offer", "plan B", "hhh", "233", "yes", "wow xd", "iPhone XR", "new xbox", "show x", "Q弹",
           "v我50", "WiFi", "Vlog", "QwQ", "q.q", "w.x", "ViVo X9", "hhh xswl", "P图", "XD", "DIY"]
nums = ["2", "3", "5", "10", "20", "50", "100", "两", "三", "几", "一百", "半"]

templates = [
    "{t}{p}去{pl}{v}{f}{e}",
    "{t}的{f}{fe}{e}",
    "有人{v}{g}吗{pu}{em}",
    "{p}{v}了{n}个{th}{pu}{fe}",
    "{th}找不到了{pu}谁看见了{e}",
    "{t}{pl}人好多{pu}{fe}{em}",
    "{g}{t}更新了{pu}{en}",
    "{p}说{t}要{v}{th}{e}",
    "{fe}{pu}{t}还得{v}{th}",
    "{pl}那家{f}{fe}{pu}推荐{em}",
    "谁{t}一起{v}{f}{pu}{em}",
    "{en}{pu}{fe}",
    "{p}在{pl}等你{pu}快来{e}",
    "{t}{v}{th}花了{n}十块{pu}{fe}",
    "这个{th}怎么{v}{pu}求教{em}",
    "刚{v}完{th}{pu}{fe}{e}",
    "{p}的{th}坏了{pu}{t}去{pl}{v}",
    "{g}{n}连跪{pu}{fe}{em}",
    "{t}{pl}有活动{pu}{p}去不去{e}",
    "收到{pu}谢谢{p}{em}",
    "{pl}附近有没有好吃的{f}{e}",
    "{p}{t}加班到{n}点{pu}{fe}",
    "群里{v}{th}的那个{pu}是{p}吗",
    "{p}发的{th}{pu}{fe}{em}",
    "{t}下雨{pu}记得带{th}{e}",
    "{f}和{f2}选哪个{pu}{em}",
    "{p}抢到{th}了{pu}{fe}",
    "{t}{v}了{n}小时{g}{pu}{fe}{em}",
    "别{v}了{pu}{t}再说{e}",
    "{p}刚{v}了个{th}{pu}{en}{em}",
    "{t}{pl}见{pu}不见不散{em}",
    "{p}家{f}好吃{pu}就是有点贵{e}",
    "{fe}\\n{t}{v}{f}去",
    "{p}：{t}{v}{th}了没{pu}",
    "参加{pu}{pl}的活动{pu}{p}也去",
    "{p}领{n}个{th}{pu}{fe}",
    "{th}到了{pu}{p}去{pl}拿一下{e}",
    "@{p} {t}{v}{f}{e}",
    "{p}新{v}的{th}{pu}{fe}{em}",
    "{t}{v}{g}{pu}{p}带{p2}{e}",
    "{en}{pu}{en}",
    "{p}的{th}是{en}{pu}{fe}",
    "{t}拍了个{en}{pu}{em}",
    "{fe}{pu}{en}{em}",
    "{p}换了{en}{pu}{fe}",
]

def one():
    tpl = rng.choice(templates)
    return tpl.format(
        t=rng.choice(times), p=rng.choice(people), p2=rng.choice(people), pl=rng.choice(places),
        v=rng.choice(verbs), f=rng.choice(foods), f2=rng.choice(foods), g=rng.choice(games),
        th=rng.choice(things), fe=rng.choice(feel), e=rng.choice(ends), pu=rng.choice(punct),
        em=rng.choice(emoji), en=rng.choice(english), n=rng.choice(nums)).strip()

seen = set()
lines = []
while len(lines) < 4000:
    m = one()
    # Now and then two short sentences in one message.
    if rng.random() < 0.2:
        m = m + rng.choice(["，", "。", " ", "！", "\\n"]) + one()
    if m and m not in seen:
        seen.add(m)
        lines.append(m)

with open("chat_corpus.txt", "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
print(len(lines), "messages")
