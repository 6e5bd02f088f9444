import { render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { PublisherMark, publisherInitials, publisherName, PUBLISHERS } from './publishers'
import { pressureLabel, pressureTone } from './useMemoryReport'

describe('publisherName and publisherInitials', () => {
  it.each([
    ['meta', 'Meta', 'ME'],
    ['mistral', 'Mistral AI', 'MI'],
    ['moonshot', 'Moonshot AI', 'MO'],
    ['deep-seek', 'Deep-seek', 'DS'],
    ['ibm_granite_labs', 'Ibm_granite_labs', 'IG'],
    ['x', 'X', 'X'],
    ['--nous', '--nous', '--'],
    ['constructor', 'Constructor', 'CO'],
    ['', '', ''],
  ])('%j: %j, %j', (key, name, initials) => {
    expect(publisherName(key)).toBe(name)
    expect(publisherInitials(key)).toBe(initials)
  })
})

describe('PublisherMark', () => {
  it.each([
    [18, '4px', '8px'],
    [44, '10px', '18px'],
    [10, '4px', '8px'],
    [22, '5px', '9px'],
  ])('at %d px: radius %s, initials at %s', (size, radius, font) => {
    const { container } = render(<PublisherMark id="acme-labs" size={size} />)
    const tile = container.firstElementChild as HTMLElement
    expect(tile.className).toBe('publisher-mark publisher-mark-fallback')
    expect(tile.getAttribute('aria-hidden')).toBe('true')
    expect(tile.title).toBe('Acme-labs')
    expect(tile.textContent).toBe('AL')
    expect([tile.style.width, tile.style.height, tile.style.borderRadius, tile.style.fontSize]).toEqual([
      `${size}px`,
      `${size}px`,
      radius,
      font,
    ])
  })

  it.each(Object.entries(PUBLISHERS))('%s: its own embedded logo, named in its title, with an empty alternative', (key, publisher) => {
    const { container } = render(<PublisherMark id={key} />)
    const img = container.querySelector('img') as HTMLImageElement
    expect(img.className).toBe('publisher-mark')
    expect(img.getAttribute('src')).toBe(publisher.logo)
    expect(img.getAttribute('src')).toMatch(new RegExp(`${key}\\.png$`))
    expect(img.getAttribute('alt')).toBe('')
    expect(img.title).toBe(publisher.name)
    expect([img.style.width, img.style.borderRadius]).toEqual(['44px', '10px'])
  })

  it('the five logos are distinct images', () => {
    expect(new Set(Object.values(PUBLISHERS).map((p) => p.logo)).size).toBe(5)
  })
})

describe('memory pressure wording', () => {
  it.each([
    [0, 'Memory is comfortable', 'ok'],
    [1, 'Memory is comfortable', 'ok'],
    [2, 'Memory is under pressure', 'warn'],
    [3, 'Memory is under pressure', 'warn'],
    [4, 'Memory is critically low', 'bad'],
    [9, 'Memory is critically low', 'bad'],
  ])('level %d: %s (%s)', (level, label, tone) => {
    expect(pressureLabel(level)).toBe(label)
    expect(pressureTone(level)).toBe(tone)
  })
})
