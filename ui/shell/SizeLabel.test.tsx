import { render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import * as icons from './icons'
import { SizeLabel } from './SizeLabel'

describe('SizeLabel', () => {
  it.each([
    ['disk', { kind: 'disk' as const }, ['1.5 GB', 'on disk'], null],
    ['disk, bare', { kind: 'disk' as const, bare: true }, ['1.5 GB'], null],
    ['memory with icon', { kind: 'memory' as const, icon: true }, ['1.5 GB', 'of memory'], 'chip'],
    ['disk with icon', { kind: 'disk' as const, icon: true }, ['1.5 GB', 'on disk'], 'disk'],
  ])('%s', (_label, props, parts, iconName) => {
    const { container } = render(<SizeLabel bytes={1610612736} {...props} />)
    const label = container.querySelector('.size') as HTMLElement
    expect(label.dataset.kind).toBe(props.kind)
    expect([...label.querySelectorAll('.size-value, .size-noun')].map((e) => e.textContent)).toEqual(parts)
    const svg = label.querySelector('.size-icon svg')
    if (iconName === null) return expect(svg).toBeNull()
    expect(svg?.getAttribute('width')).toBe('12')
    const expected = render(iconName === 'chip' ? <icons.ChipIcon size={12} /> : <icons.DiskIcon size={12} />)
    expect(svg?.outerHTML).toBe(expected.container.innerHTML)
  })

  it('a size that is not a number reads "0 MB"', () => {
    const { container } = render(<SizeLabel bytes={NaN} kind="memory" />)
    expect(container.textContent).toBe('0 MBof memory')
  })
})

describe('icons', () => {
  const defaults: [keyof typeof icons, number][] = [
    ['PlusIcon', 16],
    ['SparkleIcon', 16],
    ['GearIcon', 16],
    ['ChevronIcon', 15],
    ['ArrowIcon', 17],
    ['TrashIcon', 14],
    ['CloudIcon', 14],
    ['ChatIcon', 15],
    ['LayersIcon', 15],
    ['ShieldIcon', 15],
    ['BoltIcon', 15],
    ['SidebarIcon', 16],
    ['PencilIcon', 14],
    ['PinIcon', 13],
    ['SearchIcon', 15],
    ['PaperclipIcon', 16],
    ['DocumentIcon', 14],
    ['BookIcon', 14],
    ['MicIcon', 16],
    ['DiskIcon', 13],
    ['ChipIcon', 13],
    ['ExternalLinkIcon', 13],
    ['DownloadIcon', 12],
    ['HeartIcon', 12],
  ]

  it.each(defaults)('%s: the common frame at its default size %d, and at a given size', (name, size) => {
    const Named = icons[name] as (props: { size?: number }) => React.JSX.Element
    const { container } = render(
      <>
        <Named />
        <Named size={40} />
      </>,
    )
    const [plain, sized] = [...container.querySelectorAll('svg')]
    const frame = (svg: Element) =>
      ['width', 'height', 'viewBox', 'fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'aria-hidden'].map(
        (a) => svg.getAttribute(a),
      )
    expect(frame(plain)).toEqual([`${size}`, `${size}`, '0 0 24 24', 'none', 'currentColor', '1.7', 'round', 'round', 'true'])
    expect(frame(sized).slice(0, 2)).toEqual(['40', '40'])
    // Strokes only: nothing inside sets its own fill or colour.
    expect(plain.children.length).toBeGreaterThan(0)
    expect(plain.querySelector('[fill]:not([fill="none"]), [stroke]:not([stroke="currentColor"])')).toBeNull()
  })

  it('every named icon in the module is in the table above', () => {
    const named = Object.keys(icons).filter((k) => k !== 'Icon' && k.endsWith('Icon'))
    expect(named.sort()).toEqual(defaults.map(([n]) => n).sort())
  })
})
