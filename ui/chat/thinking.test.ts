import { describe, expect, it } from 'vitest'
import { stripThinking } from './thinking'

describe('stripThinking', () => {
  it.each([
    ['<think>plan</think>\n\nHello', 'Hello'],
    ['<THINK>a</think>b<think>c', 'b'],
    ['<think>still going', ''],
    ['reasoning opened by the template</think>\nAnswer', 'Answer'],
    ['only thinking so far, no tag yet', 'only thinking so far, no tag yet'],
    ['<think>a</think>b</think>  c  ', 'c  '],
    ['<think>\nmulti\nline\n</think>x<think>y</think>z', 'xz'],
    ['  plain  ', 'plain  '],
  ])('%j gives %j', (text, visible) => {
    expect(stripThinking(text)).toBe(visible)
  })
})
