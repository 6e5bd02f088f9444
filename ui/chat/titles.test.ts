import { describe, expect, it } from 'vitest'
import { cleanTitle, clipTitle, tidyTitleLine } from './titles'

describe('cleanTitle', () => {
  it.each<[string, boolean, string | null]>([
    ['<think>hmm</think>Title: “Trip to Rome”', false, 'Trip to Rome'],
    ['Sure!\nBudget planning for a family', false, 'Budget planning for a family'],
    ['Here is a title: **Weekly meal plan**.', false, 'Weekly meal plan'],
    ["Sure, here's a name: Garden layout ideas", false, 'Garden layout ideas'],
    ['Assistant: Tax return questions', false, 'Tax return questions'],
    ['Title：全角 colon works', false, '全角 colon works'],
    ['<think>still thinking about it', false, null],
    ['<THINK>a</think>b<think>c</THINK>"Last block wins"', false, 'Last block wins'],
    ['Okay.\n\n"Moving to Berlin"', false, 'Moving to Berlin'],
    ['Of course!', false, null],
    ['x', false, null],
    ['(Quarterly report review)', false, 'Quarterly report review'],
    ['one two three four five six seven eight', false, 'one two three four five six seven eight'],
    ['one two three four five six seven eight nine', false, null],
    ['This conversation is about planning a weekend trip to Rome, with hotels and trains', false, null],
    ['This conversation is about planning a weekend trip to Rome, with hotels and trains', true, 'Planning a weekend trip to Rome'],
    ['the user wants help writing a cover letter for a junior developer role at a bank', true, 'Help writing a cover letter for a'],
    ['The   chat   asks  about choosing a used car for a long commute', true, 'Choosing a used car for a long commute'],
    ['a'.repeat(70), true, 'A' + 'a'.repeat(59)],
    ['😀'.repeat(40), true, '😀'.repeat(30)],
  ])('%j (salvage %s) gives %j', (reply, salvage, title) => {
    expect(cleanTitle(reply, salvage)).toBe(title)
  })
})

describe('tidyTitleLine and clipTitle', () => {
  it.each([
    ['  "Title"  ', 'Title'],
    ['**`Nested`**!?', 'Nested'],
    ['[Draft] notes —', 'Draft] notes'],
    ['‘Quoted’.', 'Quoted'],
    ['_under_', 'under'],
    ['...', ''],
  ])('tidyTitleLine(%j) = %j', (text, tidy) => {
    expect(tidyTitleLine(text)).toBe(tidy)
  })

  const seventy = 'x'.repeat(70)
  const spaced = 'a'.repeat(45) + ' ' + 'b'.repeat(24)
  it.each([
    ['short stays', 'a short title', 'a short title'],
    ['70 characters without a space', seventy, 'x'.repeat(60)],
    ['last space at position 45', spaced, 'a'.repeat(45)],
    ['a space only before position 20', 'a'.repeat(10) + ' ' + 'b'.repeat(60), 'a'.repeat(10) + ' ' + 'b'.repeat(49)],
    ['no half surrogate at the cut', 'a'.repeat(59) + '😀😀', 'a'.repeat(59)],
  ])('clipTitle: %s', (_name, text, clipped) => {
    expect(clipTitle(text)).toBe(clipped)
  })
})
